// The image's link map (ld's -Map output): the address of every global symbol as linked, at
// the image's preferred base. Lines of interest look like
//                 0x0000000140003010                QueuePush(FrameQueue*, FrameQueueEntry const*)
// Assignments ("__image_base__ = 0x140000000") and section lines are skipped.
#include "loader_internal.h"

#include <cxxabi.h>

#include <cstdlib>
#include <fstream>
#include <set>

namespace hosted::loader {
namespace {

std::string Demangled(const std::string& name) {
  if (name.rfind("_Z", 0) != 0) return name;
  int status = 0;
  char* text = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  std::string result = status == 0 && text != nullptr ? text : name;
  free(text);
  return result;
}

}  // namespace

void ReadLinkMap(const std::filesystem::path& path, Image::State* image) {
  std::ifstream in(path);
  if (!in) return;
  std::set<std::string> ambiguous;
  std::string line;
  while (std::getline(in, line)) {
    size_t at = line.find_first_not_of(" \t");
    if (at == std::string::npos || at == 0 || line.compare(at, 2, "0x") != 0) continue;
    size_t end = line.find_first_of(" \t", at);
    if (end == std::string::npos) continue;
    char* stop = nullptr;
    uint64_t address = strtoull(line.c_str() + at + 2, &stop, 16);
    if (stop != line.c_str() + end) continue;
    size_t name_at = line.find_first_not_of(" \t", end);
    if (name_at == std::string::npos) continue;
    std::string name = line.substr(name_at);
    while (!name.empty() && (name.back() == '\r' || name.back() == ' ')) name.pop_back();
    if (name.empty() || name.find(" = ") != std::string::npos || name.rfind("PROVIDE", 0) == 0) {
      continue;
    }
    if (address < image->preferred_base || address - image->preferred_base >= image->size) continue;
    name = Demangled(name);
    image->symbols.emplace(address, name);
    image->by_name.emplace(name, address);
    // "QueuePush" finds "QueuePush(FrameQueue*, FrameQueueEntry const*)" unless overloaded.
    size_t paren = name.find('(');
    if (paren != std::string::npos && paren > 0) {
      std::string bare = name.substr(0, paren);
      auto [it, inserted] = image->by_name.emplace(bare, address);
      if (!inserted && it->second != address) ambiguous.insert(bare);
    }
  }
  for (const std::string& bare : ambiguous) image->by_name.erase(bare);
}

}  // namespace hosted::loader
