// Fuzzes the offer's reader, which goes through the body once without a tree, against the tree
// reader it must agree with: for any text, the same records or the same refusal with the same
// text. Records never take room from a budget that refuses them, and all they took for a
// refused body is given back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/api_types.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// A budget that gives the parser's room (the first taken) and little beyond, so the records
// outgrow it now and then.
class SmallBudget final : public orvanto::MemoryHold {
 public:
  bool take(std::uint64_t bytes) override {
    if (parser == 0) {
      parser = bytes;
    } else if (held + bytes > parser + 4096) {
      return false;
    }
    held += bytes;
    return true;
  }
  void give_back(std::uint64_t bytes) override {
    check(bytes <= held);
    held -= bytes;
  }
  std::uint64_t held = 0;
  std::uint64_t parser = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = orvanto::read_prepare_upload_body_by_tree(text);
  auto streamed = orvanto::read_prepare_upload_body(text);
  check(static_cast<bool>(streamed) == static_cast<bool>(tree));
  if (tree) {
    check(streamed->info.alias == tree->info.alias);
    check(streamed->info.device_id == tree->info.device_id);
    check(streamed->info.app_version == tree->info.app_version);
    check(streamed->files == tree->files);
  } else {
    check(streamed.error().syntax == tree.error().syntax);
    check(!streamed.error().too_large);
    check(streamed.error().description == tree.error().description);
  }

  SmallBudget budget;
  auto budgeted = orvanto::read_prepare_upload_body(text, budget);
  if (budgeted) {
    std::uint64_t room = 0;
    for (const auto& entry : budgeted->files) room += orvanto::offered_file_memory(entry);
    check(budget.held == room);
  } else if (budgeted.error().too_large) {
    // Only an offer that is valid through to its end is refused for its size; all its room
    // goes back.
    check(static_cast<bool>(tree));
    check(budget.held == 0);
  } else {
    // The records went back; the parser's room stays, as the refusal may quote the text.
    check(!tree);
    check(budget.held == budget.parser);
  }
  return 0;
}
