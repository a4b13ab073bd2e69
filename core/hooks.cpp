/*
 * Hands out the one process-wide hook table, made on first call.
 */
#include "core/hooks.h"

CoreHooks& Hooks() {
  static CoreHooks hooks;
  return hooks;
}
