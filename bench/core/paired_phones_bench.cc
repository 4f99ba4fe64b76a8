// Loading an oversized paired_phones.json (the table keeps 256 phones): 40 000 records by default.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_util.h"
#include "core/paired_phones.h"

namespace fs = std::filesystem;
using namespace orvanto;

int main(int argc, char** argv) {
  int records = argc > 1 ? std::atoi(argv[1]) : 40000;
  fs::path dir = fs::temp_directory_path() / "orvanto-paired-phones-bench";
  fs::create_directories(dir);
  fs::path file = dir / "paired_phones.json";
  // Phones as a flood of registers leaves them: ids and names of a real phone's length, one
  // in a hundred with the user's note.
  std::vector<PairedPhone> phones;
  for (int i = 0; i < records; ++i) {
    std::optional<std::string> note;
    if (i % 100 == 0) note = fmt::format("note {}", i);
    phones.push_back({fmt::format("{:08x}-4b1e-4c2a-9f0d-{:012x}", i, i),
                      fmt::format("Phone {}", i), "2.4.1", note, 1700000000000 + i,
                      1700000000000 + i});
  }
  std::ofstream(file, std::ios::binary) << serialize_paired_phones(phones);
  std::shared_ptr<PairedPhoneStore> store;
  double load = bench::median_ms(5, [&] { store = PairedPhoneStore::load(file); });
  asio::io_context io;
  auto listed = asio::co_spawn(io, store->list_phones(), asio::use_future);
  io.run();
  std::size_t kept = listed.get().size();
  std::printf("load of %d records (%ju bytes), %zu kept: %.1f ms (median of 5)\n", records,
              static_cast<std::uintmax_t>(fs::file_size(file)), kept, load);
  fs::remove_all(dir);
  return 0;
}
