#include "polling/device_file.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/value_reader.h"
#include "polling/device_tables.h"

namespace polling {

namespace {

// The device file's numbering starts here; the first device gets start + 2.
constexpr int32_t kFirstObjNumber = 99;
// A channel is served at least this long after its client's last bytes.
constexpr int32_t kMinChannelHoldMs = 5000;

// "Com1:" .. "Com9:" name the Windows ports "\\.\COM1" .. "\\.\COM9".
std::string PortName(std::string text) {
  if (text.size() == 5 && text.compare(0, 3, "Com") == 0 && text[3] >= '1' && text[3] <= '9' &&
      text[4] == ':')
    return std::string("\\\\.\\COM") + text[3];
  return text;
}

int32_t CountOf(int32_t value) {
  return std::max(value, 0);
}

// What the file says about the shape of one device: the counts that decide
// how many lines the later sections hold for it, before any table limit.
struct FileDevice {
  int32_t group_count = 0;
  std::vector<int32_t> tag_counts;  // per group read in the tag section
};

// Reads the device file into the polling tables; a check reads the same
// values in the same order into spare records and keeps none of them, so that
// a file from outside can be tried while the polling threads run.
class DeviceFileReader {
 public:
  DeviceFileReader(std::string content, bool load) : r_(std::move(content)), load_(load) {}

  // Where and why the reading ends before the last value (a value that is
  // no number or out of its range, or the end of the file while values are
  // still to come); empty when it reaches the last one.
  std::string Stop() const {
    if (r_.RanOut())
      return "line " + std::to_string(r_.RanOutLine()) + ": the file ends before its last value";
    if (failure_line_ == 0) return {};
    return "line " + std::to_string(failure_line_) + ": " + failure_;
  }
  // Notes why the reading failed where it stands.
  void Failed() {
    if (failure_line_ != 0) return;
    failure_line_ = r_.LineNumber();
    failure_ = "a number was expected";
  }

  void Read() {
    ReadDeviceCount();
    ReadDevices();
    ReadTcpSettings();
    ForEachDevice([&](TModBus_dev& d, FileDevice&) { d.FailRetrySec = r_.ReadIntLine(); });
    r_.ReadIntLine();  // not used
    ForEachGroup([&](TModBus_dev& d, int32_t g) { Divisor(d, g) = r_.ReadIntLine(); });
    ForEachGroup([&](TModBus_dev& d, int32_t g) { Group(d, g).SpareInt2 = r_.ReadIntLine(); });
    ReadTags();
    ForEachDevice([&](TModBus_dev& d, FileDevice&) { d.TcpClientMode = r_.ReadBoolLine(); });
    ForEachDevice([&](TModBus_dev& d, FileDevice&) {
      d.OscillDownload = r_.ReadBoolLine();
      d.typ_dev = r_.ReadIntLine();
    });
    r_.ReadText();  // a folder name, not used
    ReadCommands();
    ForEachDevice([&](TModBus_dev& d, FileDevice&) { d.Password = r_.ReadText(); });
    ReadChannels();
  }

 private:
  uint16_t ReadWordLine() { return static_cast<uint16_t>(ReadBounded(0xFFFF)); }
  uint8_t ReadByteLine() { return static_cast<uint8_t>(ReadBounded(0xFF)); }
  int32_t ReadBounded(int32_t max) {
    const int32_t v = r_.ReadInt();
    if (v < 0 || v > max) {
      failure_line_ = r_.LineNumber();
      failure_ = "a number from 0 to " + std::to_string(max) + " was expected";
      throw platform::ConvertError(std::to_string(v) + " is out of range 0.." +
                                   std::to_string(max));
    }
    r_.EndRow();
    return v;
  }

  // Whether values are left to read; the end of the file while entries are
  // still to come is noted as values missing.
  bool More() {
    if (!r_.AtEnd()) return true;
    r_.NoteMissingValue();
    return false;
  }

  // A table of the polling side; a check keeps it to itself.
  template <typename T, typename V>
  void Put(T& setting, V&& value) {
    if (load_) setting = std::forward<V>(value);
  }

  // Entries beyond a table's room are read into these and dropped.
  TModBus_dev& Device(int32_t i) {
    return load_ && i <= kModBusDevCapacity ? ModBus_dev[i] : spare_dev_;
  }
  TREG_MB& Group(TModBus_dev& d, int32_t g) {
    return &d != &spare_dev_ && g <= d.GroupCount ? d.RegGroups[g] : spare_group_;
  }
  int32_t& Divisor(TModBus_dev& d, int32_t g) {
    return &d != &spare_dev_ && g <= d.GroupCount ? d.PollDivisors[g] : spare_int_;
  }
  TTAG_REG& Tag(TREG_MB& group, int32_t t) {
    return &group != &spare_group_ && t <= group.TagCount ? group.Tags[t] : spare_tag_;
  }

  void ReadDeviceCount() {
    file_dev_count_ = CountOf(r_.ReadIntLine());
    Put(ModBusDevCount, std::min(file_dev_count_, kModBusDevCapacity));
  }

  void ReadDevices() {
    for (int32_t i = 1; i <= file_dev_count_; ++i) {
      if (i > kModBusDevCapacity && !More()) {
        Put(AnswerWaitMs, 0);  // every further device reads its wait as 0
        return;
      }
      devices_.emplace_back();
      ReadDeviceHead(Device(i), devices_.back());
    }
  }

  void ReadDeviceHead(TModBus_dev& d, FileDevice& shape) {
    d.Name = r_.ReadText();
    r_.ReadIntLine();  // a first group count, always replaced by the twelfth value
    d.Port = PortName(r_.ReadText());
    d.SpareInt = r_.ReadIntLine();
    d.SpareWord = ReadWordLine();
    Put(AnswerWaitMs, r_.ReadIntLine());
    d.BaudRate = r_.ReadIntLine();
    d.DataBits = r_.ReadIntLine();
    d.StopBits = ReadByteLine();
    d.Parity = r_.ReadText();
    d.SlaveAddress = r_.ReadIntLine();
    shape.group_count = CountOf(r_.ReadIntLine());
    const int32_t kept = std::min(shape.group_count, kGroupsPerDeviceCapacity);
    if (&d != &spare_dev_) {
      d.RegGroups.assign(static_cast<size_t>(kept) + 1, TREG_MB{});
      d.PollDivisors.assign(static_cast<size_t>(kept) + 1, 0);
      d.GroupCount = kept;
    }
    for (int32_t g = 1; g <= shape.group_count && More(); ++g) {
      TREG_MB& group = Group(d, g);
      group.Name = r_.ReadText();
      group.StartReg = r_.ReadIntLine();
      group.RegCount = r_.ReadIntLine();
      group.GroupType = r_.ReadIntLine();
      group.SpareInt = r_.ReadIntLine();
    }
  }

  void ReadTcpSettings() {
    ForEachDevice([&](TModBus_dev& d, FileDevice&) {
      r_.ReadText();  // a telephone number, not used
      d.SpareInt2 = r_.ReadIntLine();
      d.SpareInt3 = r_.ReadIntLine();
      d.TcpMode = r_.ReadIntLine();
      d.TcpPort = r_.ReadIntLine();
      d.Host = r_.ReadText();
    });
  }

  void ReadTags() {
    ForEachDevice([&](TModBus_dev& d, FileDevice& shape) {
      for (int32_t g = 1; g <= shape.group_count && More(); ++g) {
        TREG_MB& group = Group(d, g);
        const int32_t tags = CountOf(r_.ReadIntLine());
        shape.tag_counts.push_back(tags);
        if (&group != &spare_group_) {
          group.TagCount = std::min(tags, kTagsPerGroupCapacity);
          group.Tags.assign(static_cast<size_t>(group.TagCount) + 1, TTAG_REG{});
        }
        for (int32_t t = 1; t <= tags && More(); ++t) ReadTag(Tag(group, t));
      }
    });
  }

  void ReadTag(TTAG_REG& tag) {
    tag.Name = r_.ReadText();
    tag.SpareText = r_.ReadText();
    tag.RegAddr = r_.ReadIntLine();
    tag.Scale = r_.ReadRealLine();
    tag.Offset = r_.ReadRealLine();
    tag.BitNumber = ReadByteLine();
    tag.DataType = r_.ReadIntLine();
    tag.WordOrder = r_.ReadIntLine();
    tag.Inversion = r_.ReadIntLine();
  }

  void ReadCommands() {
    ForEachDevice([&](TModBus_dev& d, FileDevice& shape) {
      const auto groups = static_cast<int32_t>(shape.tag_counts.size());
      for (int32_t g = 1; g <= groups && More(); ++g) {
        TREG_MB& group = Group(d, g);
        for (int32_t t = 1; t <= shape.tag_counts[static_cast<size_t>(g) - 1] && More(); ++t) {
          TTAG_REG& tag = Tag(group, t);
          tag.CmdOn = r_.ReadText();
          tag.CmdOff = r_.ReadText();
        }
      }
    });
  }

  void ReadChannels() {
    const int32_t count = CountOf(r_.ReadIntLine());
    // Nothing after the channels is read, so those beyond the table's room
    // need not be read past.
    const int32_t kept = std::min(count, kProzrChannelCapacity);
    Put(ProzrChannelCount, kept);
    for (int32_t c = 1; c <= kept; ++c) {
      TList_Of_Sootv& ch = load_ ? ProzrChannels[c] : spare_channel_;
      ch.Name = r_.ReadText();
      ch.ListenPort = r_.ReadIntLine();
      ch.HoldMs = std::max(r_.ReadIntLine(), kMinChannelHoldMs);
      ch.SpareText = r_.ReadText();
    }
  }

  // Runs over the devices read in the device section; once the file is
  // exhausted every further value would read as 0 or empty, which is what
  // the tables already hold.
  template <typename F>
  void ForEachDevice(F&& f) {
    for (size_t i = 0; i < devices_.size() && More(); ++i)
      f(Device(static_cast<int32_t>(i) + 1), devices_[i]);
  }

  template <typename F>
  void ForEachGroup(F&& f) {
    ForEachDevice([&](TModBus_dev& d, FileDevice& shape) {
      for (int32_t g = 1; g <= shape.group_count && More(); ++g) f(d, g);
    });
  }

  platform::ValueReader r_;
  const bool load_;
  int failure_line_ = 0;
  std::string failure_;
  int32_t file_dev_count_ = 0;
  std::vector<FileDevice> devices_;
  TModBus_dev spare_dev_;
  TREG_MB spare_group_;
  TTAG_REG spare_tag_;
  TList_Of_Sootv spare_channel_;
  int32_t spare_int_ = 0;
};

}  // namespace

void ReadModbusCfg(const std::string& file_name) {
  auto content = platform::ReadWholeFile(file_name);
  if (!content) {
    ResetPollingTables();
    return;
  }
  ReadModbusCfgText(std::move(*content));
}

void ReadModbusCfgText(std::string content) {
  ResetPollingTables();
  DeviceFileReader reader(std::move(content), true);
  try {
    reader.Read();
  } catch (const platform::Error&) {
    // A broken file keeps what was read before the break; the start goes on.
  }
}

std::string CheckModbusCfgText(std::string content) {
  DeviceFileReader reader(std::move(content), false);
  try {
    reader.Read();
  } catch (const platform::Error&) {
    reader.Failed();
  }
  const std::string stop = reader.Stop();
  return stop.empty() ? stop : "Modbus.cfg " + stop;
}

void NumberModbusTags() {
  int32_t counter = kFirstObjNumber;
  for (int32_t i = 1; i <= ModBusDevCount; ++i) {
    TModBus_dev& d = ModBus_dev[i];
    counter += 2;
    d.ObjNumber = counter;
    for (int32_t g = 1; g <= d.GroupCount; ++g) {
      TREG_MB& group = d.RegGroups[g];
      group.FirstTagNumber = counter + 2;
      group.LastTagNumber = counter + 1 + group.TagCount;
      ++counter;
      for (int32_t t = 1; t <= group.TagCount; ++t) group.Tags[t].TagNumber = ++counter;
    }
  }
}

}  // namespace polling
