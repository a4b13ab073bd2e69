/*
 * Handles the header parts every service shares: parsing a request header, writing a response
 * header or a ServiceFault, skipping an application description, and checking an operation list's
 * length against the server limit.
 */
#include "opcua/stack/ua_messages.h"

#include "opcua/stack/ua_status.h"

namespace opcua {

RequestHeader ReadRequestHeader(Reader& r) {
  RequestHeader h;
  h.token = r.ReadNodeId();
  h.timestamp = r.DateTime();
  h.handle = r.UInt32();
  // Unused fields are still read so the cursor reaches the next one.
  r.UInt32();  // return diagnostics
  r.String();  // audit entry
  h.timeout_hint = r.UInt32();
  r.ReadExtensionObject();
  return h;
}

void WriteResponseHeader(Writer& w, uint32_t handle, uint32_t status, int64_t now) {
  w.DateTime(now);
  w.UInt32(handle);
  w.StatusCode(status);
  w.EmptyDiagnosticInfo();
  w.Int32(0);  // string table
  w.WriteExtensionObject({});
}

void WriteServiceFault(Writer& w, uint32_t handle, uint32_t status, int64_t now) {
  w.WriteNodeId(NodeId::Numeric(0, msg::kServiceFault));
  WriteResponseHeader(w, handle, status, now);
}

void SkipApplicationDescription(Reader& r) {
  r.String();
  r.String();
  r.ReadLocalizedText();
  r.Int32();
  r.String();
  r.String();
  const size_t urls = r.ArrayLength(4);
  for (size_t i = 0; i < urls; ++i) r.String();
}

size_t ReadOperationCount(Reader& r, size_t min_element_size) {
  const size_t count = r.ArrayLength(min_element_size);
  // The limit is checked before emptiness; a null array (-1) reads as 0 and so answers
  // BadNothingToDo.
  if (count > kMaxOperationsPerRequest) throw ServiceError(kBadTooManyOperations);
  if (count == 0) throw ServiceError(kBadNothingToDo);
  return count;
}

}  // namespace opcua
