#include "platform/reply_body.h"

#include <algorithm>

#include "platform/socket.h"

namespace platform {

namespace {

class Text final : public ReplyBody {
 public:
  explicit Text(std::shared_ptr<const std::string> text) : text_(std::move(text)) {}
  size_t Size() const override { return text_->size(); }
  ssize_t SendAt(int socket, size_t at, size_t most) const override {
    if (at >= text_->size()) return 0;
    return SendNow(socket, text_->data() + at, std::min(most, text_->size() - at));
  }
  bool ReadAt(size_t at, size_t most, std::string& out) const override {
    out = at < text_->size() ? text_->substr(at, most) : std::string();
    return true;
  }

 private:
  std::shared_ptr<const std::string> text_;
};

}  // namespace

std::shared_ptr<const ReplyBody> TextBody(std::shared_ptr<const std::string> text) {
  return std::make_shared<const Text>(std::move(text));
}

std::shared_ptr<const ReplyBody> TextBody(std::string text) {
  return TextBody(std::make_shared<const std::string>(std::move(text)));
}

}  // namespace platform
