#include "helvodb/agent/agent_memory_error.h"

namespace helvodb::agent {

std::string AgentMemoryError::message() const {
  struct Display {
    std::string operator()(const amerr::Initialization& e) const {
      return "Failed to initialize memory: " + e.text;
    }
    std::string operator()(const amerr::Collection& e) const {
      return "Collection error: " + e.text;
    }
    std::string operator()(const amerr::NotFound& e) const { return "Item not found: " + e.text; }
    std::string operator()(const amerr::DimensionMismatch& e) const {
      return "Invalid embedding dimension: expected " + std::to_string(e.expected) + ", got " +
             std::to_string(e.actual);
    }
    std::string operator()(const amerr::Database& e) const {
      return "Database error: " + e.error.message();
    }
    std::string operator()(const amerr::Snapshot& e) const { return "Snapshot error: " + e.text; }
    std::string operator()(const amerr::Io& e) const { return "IO error: " + e.text; }
  };
  return std::visit(Display{}, v_);
}

}  // namespace helvodb::agent
