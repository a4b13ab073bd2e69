#include "web/engine/request_head.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <span>

#include "web/engine/header_text.h"
#include "web/engine/http_constants.h"

namespace web {

namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kSchemeEnd = "://";
constexpr std::string_view kAsteriskTarget = "*";
constexpr char kHorizontalTab = '\t';
constexpr char kDelete = '\x7f';

// The methods a site serves, and those HTTP defines for a document that no
// site serves (405); any other is none a site knows (501).
constexpr std::array<std::string_view, 3> kSiteMethods = {"GET", "HEAD", "POST"};
constexpr std::array<std::string_view, 4> kUnservedMethods = {"PUT", "DELETE", "OPTIONS", "PATCH"};

bool IsControlByte(char c) {
  return static_cast<unsigned char>(c) < ' ' || c == kDelete;
}

// A NUL or another control byte in a value: some readers end the value there,
// others keep it, others drop the line.
bool HasControlByte(std::string_view value) {
  return std::any_of(value.begin(), value.end(),
                     [](char c) { return IsControlByte(c) && c != kHorizontalTab; });
}

bool OneOf(std::string_view word, std::span<const std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

bool KnownMethod(std::string_view method) {
  return OneOf(method, kSiteMethods) || OneOf(method, kUnservedMethods);
}

bool KnownVersion(std::string_view version) {
  return version == kHttp11 || version == kHttp10;
}

// An absolute-form target names a host of its own scheme: one no site is
// ("ftp://"), or no host at all, is taken by no reader alike.
bool AbsoluteForm(std::string_view target) {
  const size_t scheme = target.find(kSchemeEnd);
  if (scheme == std::string_view::npos) return false;
  const std::string_view name = target.substr(0, scheme);
  if (!EqualsNoCase(name, "http") && !EqualsNoCase(name, "https")) return false;
  const std::string_view rest = target.substr(scheme + kSchemeEnd.size());
  return !rest.empty() && rest.find_first_of("/?") != 0;
}

// The forms of RFC 9112 3.2 a server takes: origin form, absolute form, and
// "*" for OPTIONS. A control byte in a target is cut, kept or refused by as
// many readers as there are.
bool TargetTaken(std::string_view target, std::string_view method) {
  if (std::any_of(target.begin(), target.end(), IsControlByte)) return false;
  if (target == kAsteriskTarget) return method == "OPTIONS";
  return target.starts_with('/') || AbsoluteForm(target);
}

// Method, target and version, each apart by one blank: 0 or the status that
// refuses the line. The method is judged first, so that a request of a
// protocol we do not speak ("PRI * HTTP/2.0") learns that its method is not
// served.
int ReadRequestLine(std::string_view line, RequestHead& out) {
  if (line.size() > kMaxHeadLineBytes) return kStatusUriTooLong;
  if (line.find_first_of("\r\n") != std::string_view::npos) return kStatusBadRequest;
  const size_t first = line.find(' ');
  const size_t last = line.rfind(' ');
  if (first == std::string_view::npos || first == last) return kStatusBadRequest;
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, last - first - 1);
  const std::string_view version = line.substr(last + 1);
  if (target.empty() || target.find(' ') != std::string_view::npos || !IsToken(method))
    return kStatusBadRequest;
  out.method = method;
  if (!KnownMethod(method)) return kStatusNotImplemented;
  if (!KnownVersion(version)) return kStatusBadRequest;
  out.version = version;
  if (!TargetTaken(target, method)) return kStatusBadRequest;
  out.target = OriginForm(target);
  return 0;
}

// What the header lines say of the body and of the head, gathered line by
// line.
class FieldReading {
 public:
  explicit FieldReading(RequestHead& out) : out_(out) {}

  // Takes one header line (without its CR LF); false when the line cannot
  // be read at all, and the lines after it neither.
  bool Take(std::string_view line) {
    if (line.find_first_of("\r\n") != std::string_view::npos || line.size() > kMaxHeadLineBytes)
      return false;
    const size_t colon = line.find(':');
    // A folded line, a name with a blank before its colon, or no name at
    // all is read differently by different readers.
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) {
      TwoReadings();
      return true;
    }
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = TrimBlanks(line.substr(colon + 1));
    if (HasControlByte(value)) TwoReadings();
    if (out_.fields.size() == kMaxHeadFields) Refuse(kStatusFieldsTooLarge);
    out_.fields.emplace_back(name, value);
    // Two Hosts could send the request to two sites, one to each reader.
    if (EqualsNoCase(name, kHostHeader) && ++hosts_ > 1) TwoReadings();
    if (EqualsNoCase(name, kContentLengthHeader)) TakeLength(value);
    if (EqualsNoCase(name, kTransferEncodingHeader)) {
      chunked_ = ++codings_ == 1 && EqualsNoCase(value, "chunked");
      if (!chunked_) TwoReadings();
    }
    if (EqualsNoCase(name, kContentEncodingHeader) && !EqualsNoCase(value, "identity"))
      Refuse(kStatusUnsupportedType);
    return true;
  }

  // After the empty line: the rules of the head as a whole.
  void End() {
    // Both a length and chunks: two readers could split the body differently.
    if (chunked_ && lengths_ > 0) TwoReadings();
    // RFC 9112 6.1: an HTTP/1.0 peer knows no chunks, so its framing is
    // faulty whatever it says.
    if (codings_ > 0 && out_.version == kHttp10) TwoReadings();
    // Without a Host, each reader would choose the site on its own.
    if (hosts_ == 0 && out_.version != kHttp10) TwoReadings();
    if (chunked_)
      out_.framing.kind = BodyFraming::Kind::kChunked;
    else if (lengths_ > 0)
      out_.framing = {BodyFraming::Kind::kLength, length_};
    out_.framing_known =
        framing_known_ && (codings_ == 0 || (chunked_ && lengths_ == 0 && out_.version != kHttp10));
  }

  int Status() const { return two_readings_ ? kStatusBadRequest : status_; }

 private:
  void Refuse(int status) {
    if (status_ == 0) status_ = status;
  }
  void TwoReadings() { two_readings_ = true; }

  void TakeLength(std::string_view value) {
    uint64_t length = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
    const bool digits = !value.empty() && std::all_of(value.begin(), value.end(),
                                                      [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) {
      framing_known_ = false;
      return TwoReadings();
    }
    // Digits only, yet too many for any length: a body larger than anything
    // the sites take.
    if (error == std::errc::result_out_of_range) {
      framing_known_ = false;
      return Refuse(kStatusTooLarge);
    }
    if (lengths_++ > 0 && length != length_) {
      framing_known_ = false;
      return TwoReadings();
    }
    length_ = length;
  }

  RequestHead& out_;
  int status_ = 0;
  bool two_readings_ = false;
  bool framing_known_ = true;
  int lengths_ = 0;
  uint64_t length_ = 0;
  int codings_ = 0;
  bool chunked_ = false;
  int hosts_ = 0;
};

}  // namespace

const std::string* RequestHead::Find(std::string_view name) const {
  for (const auto& [key, value] : fields)
    if (EqualsNoCase(key, name)) return &value;
  return nullptr;
}

std::string RequestHead::Value(std::string_view name) const {
  const std::string* value = Find(name);
  return value ? *value : std::string();
}

bool RequestHead::HasOption(std::string_view name, std::string_view option) const {
  for (const auto& [key, value] : fields) {
    if (!EqualsNoCase(key, name)) continue;
    std::string_view options = value;
    for (;;) {
      const size_t comma = options.find(',');
      if (EqualsNoCase(TrimBlanks(options.substr(0, comma)), option)) return true;
      if (comma == std::string_view::npos) break;
      options.remove_prefix(comma + 1);
    }
  }
  return false;
}

RequestHead ReadRequestHead(std::string_view head) {
  RequestHead out;
  const size_t line_end = head.find(kLineEnd);
  if (line_end == std::string_view::npos) {
    out.status = kStatusBadRequest;
    return out;
  }
  const int line_status = ReadRequestLine(head.substr(0, line_end), out);
  // A line too long or not split in three tells nothing of what follows.
  if (line_status == kStatusUriTooLong || (line_status != 0 && out.method.empty())) {
    out.status = line_status;
    return out;
  }
  FieldReading reading(out);
  std::string_view rest = head.substr(line_end + kLineEnd.size());
  bool ended = false;
  for (;;) {
    const size_t end = rest.find(kLineEnd);
    if (end == std::string_view::npos) break;
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + kLineEnd.size());
    if (line.empty()) {
      ended = true;
      break;
    }
    if (!reading.Take(line)) break;
  }
  // The gatherer hands a head that ends with its empty line: anything
  // else ends it where no reader would.
  if (!ended || !rest.empty()) {
    out.status = line_status != 0 ? line_status : kStatusBadRequest;
    out.framing_known = false;
    return out;
  }
  reading.End();
  out.status = line_status != 0 ? line_status : reading.Status();
  return out;
}

bool SiteMethod(std::string_view method) {
  return OneOf(method, kSiteMethods);
}

size_t HeadEnd(std::string_view input) {
  // What the gatherer takes for an end: a line end, then an empty line,
  // whether each is CR LF or LF alone; the reader refuses the LF alone.
  const std::string_view head = input.substr(0, kMaxHeadBytes);
  const size_t crlf = head.find("\n\r\n");
  const size_t lf = head.find("\n\n");
  if (crlf == std::string_view::npos && lf == std::string_view::npos) return std::string_view::npos;
  return crlf < lf ? crlf + 3 : lf + 2;
}

int OverlongHeadStatus(std::string_view input) {
  return input.substr(0, kMaxHeadBytes).find('\n') == std::string_view::npos ? kStatusUriTooLong
                                                                             : kStatusBadRequest;
}

std::string OriginForm(std::string_view target) {
  if (target.starts_with('/')) return std::string(target);
  const size_t scheme = target.find(kSchemeEnd);
  if (scheme == std::string_view::npos || !(EqualsNoCase(target.substr(0, scheme), "http") ||
                                            EqualsNoCase(target.substr(0, scheme), "https")))
    return std::string(target);
  const std::string_view rest = target.substr(scheme + kSchemeEnd.size());
  const size_t path = rest.find_first_of("/?");
  if (path == std::string_view::npos) return "/";
  std::string origin;
  // A query without a path asks for the root.
  if (rest[path] == '?') origin.push_back('/');
  origin.append(rest.substr(path));
  return origin;
}

}  // namespace web
