/*
 * Keeps one process-wide table of query callbacks: Register replaces it until Seal sets an
 * acquire/release flag, after which Register throws; Queries returns it by reference and Reset
 * clears table and flag for tests.
 */
#include "core/connection_queries.h"

#include <atomic>
#include <stdexcept>
#include <utility>

namespace core::connection_queries {

namespace {

// Never destroyed: the sites' threads read it.
Table& TheTable() {
  static Table& table = *new Table;
  return table;
}

std::atomic<bool> g_sealed{false};

}  // namespace

void Register(Table table) {
  if (g_sealed.load(std::memory_order_acquire))
    throw std::logic_error("connection queries registered after the seal");
  TheTable() = std::move(table);
}

void Seal() {
  g_sealed.store(true, std::memory_order_release);
}

bool Sealed() {
  return g_sealed.load(std::memory_order_acquire);
}

const Table& Queries() {
  return TheTable();
}

void Reset() {
  TheTable() = Table{};
  g_sealed.store(false);
}

}  // namespace core::connection_queries
