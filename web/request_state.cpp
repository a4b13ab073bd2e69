/*
 * Stores each thread's current request in a thread-local pointer, null until set.
 */
#include "web/request_state.h"

namespace web {

namespace {

thread_local RequestState* t_request = nullptr;

}  // namespace

RequestState* CurrentRequest() {
  return t_request;
}

void SetCurrentRequest(RequestState* state) {
  t_request = state;
}

}  // namespace web
