#include "web/engine/http_types.h"

#include <exception>
#include <stdexcept>

#include "core/globals.h"
#include "platform/files.h"
#include "web/engine/file_cache.h"
#include "web/engine/http_constants.h"

namespace web {

namespace {

// A failure's message as a client may read it: the folders the service
// keeps its files in are cut from it (a file is named from there on), so
// that no reply tells where the service keeps its files.
std::string WithoutServiceFolders(std::string message) {
  for (std::string folder : {core::ProgramDir(), core::ConfigDir + "/"}) {
    // The root "/" (no folder set) names nothing of the service's own.
    if (folder.size() <= 1) continue;
    for (size_t at = message.find(folder); at != std::string::npos; at = message.find(folder, at))
      message.erase(at, folder.size());
  }
  return message;
}

std::string MessageOf(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown failure";
  }
}

WebReply Failed(const std::exception_ptr& failure) {
  WebReply failed;
  failed.status = kStatusFailure;
  // The message may carry the request's own text (a file name): as plain
  // text it can never become markup of the site's pages.
  failed.content_type = kPlainType;
  failed.text = WithoutServiceFolders(MessageOf(failure));
  return failed;
}

// A reply's file that is not there (a download before any upload, a file
// gone since its route found it) is not found, as a document no route
// serves is; the reply keeps what the handler learnt of the credentials.
void NotFound(WebReply& reply) {
  reply.status = kStatusNotFound;
  reply.content_type.clear();
  reply.cache_control.clear();
  reply.text.clear();
  reply.file_path.clear();
}

WebReply Challenge(const std::string& realm) {
  WebReply refusal;
  refusal.status = kStatusUnauthorized;
  refusal.realm = realm;
  return refusal;
}

}  // namespace

HeadVerdict ServeHead(const HeadHandler& handler, const WebRequest& head, WebReply& reply) {
  HeadVerdict verdict;
  try {
    verdict = handler(head, reply);
  } catch (...) {
    reply = Failed(std::current_exception());
    return {false, 0};
  }
  if (!reply.realm.empty()) {
    reply = Challenge(reply.realm);
    verdict.go_on = false;
  }
  return verdict;
}

WebReply ServeRequest(const WebHandler& handler, const WebRequest& request) {
  WebReply reply = ServeShared(handler, request);
  if (reply.file_body) {
    if (!reply.file_body->ReadAt(reply.file_from, reply.file_size, reply.text))
      return Failed(std::make_exception_ptr(std::runtime_error("Cannot read file")));
    reply.file_body.reset();
  }
  return reply;
}

WebReply ServeShared(const WebHandler& handler, const WebRequest& request) {
  WebReply reply;
  try {
    handler(request, reply);
    if (!reply.realm.empty()) return Challenge(reply.realm);
    if (!reply.file_path.empty()) {
      reply.file_body = SharedFileBody(reply.file_path);
      if (!reply.file_body) {
        if (platform::FileExists(reply.file_path))
          throw std::runtime_error("Cannot open file \"" + reply.file_path + "\"");
        NotFound(reply);
        return reply;
      }
      reply.file_from = 0;
      reply.file_size = reply.file_body->Size();
      reply.text.clear();
      reply.file_path.clear();
      reply.whole_file = true;
    }
  } catch (const BadRequest& bad) {
    WebReply refused;
    refused.status = kStatusBadRequest;
    refused.content_type = kPlainType;
    refused.text = WithoutServiceFolders(bad.what()) + "\n";
    return refused;
  } catch (...) {
    return Failed(std::current_exception());
  }
  return reply;
}

}  // namespace web
