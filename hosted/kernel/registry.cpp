// The services key of the registry, kept in a regedit-style text file inside the system root
// so settings persist between runs and a person can read and edit them. Every query reads the
// file afresh: drivers read their values at the moment of use.
#include "kernel_internal.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace hosted::internal {
namespace {

// Section headers in the file start with this prefix, compared without regard to case. Load keeps
// only sections under it and strips it from the key path, and Save puts it back in front of each
// key's name.
const std::string kServicesRoot = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\";
// An RTL_REGISTRY_ABSOLUTE query must start with this path, compared without regard to case. The
// rest of the path is then looked up like an RTL_REGISTRY_SERVICES path.
const std::string kAbsoluteServices = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";

// One value as held in memory: its name as written, its type code and its raw bytes. REG_SZ bytes
// are UTF-16 code units ending in a zero unit, as WideBytes builds them.
struct Value {
  std::string name;
  ULONG type = REG_NONE;
  std::vector<uint8_t> data;
};

// The name keeps the case it had when the key was first seen, and Save writes that name. Values
// keep file order, and each name appears once, compared without regard to case.
struct Key {
  std::string name;  // as first written
  std::vector<Value> values;
};

using Hive = std::map<std::string, Key>;  // by lower-case key path

// Each setter does a whole load, change and save while holding this lock, so two setters cannot
// each write a file that drops the other's change.
std::mutex& RegistryLock() {
  static std::mutex lock;
  return lock;
}

// Every comparison of key paths and value names goes through this function, which makes those
// lookups ignore case.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Turns "\Foo\Bar\" into "Foo\Bar", so stray backslashes at either end never make a separate key.
std::string TrimSlashes(std::string key) {
  while (!key.empty() && key.front() == '\\') key.erase(key.begin());
  while (!key.empty() && key.back() == '\\') key.pop_back();
  return key;
}

// The file lives under the core's root directory. Save creates the directory when it is missing.
std::filesystem::path FileOf(Core& core) { return core.root / "registry" / "services.reg"; }

// Splits the text on commas and skips each piece's leading spaces, tabs and backslashes, which
// remain after Load joins continued lines. It skips empty pieces and reads each remaining piece as
// hex, so "de, ad" gives {0xde, 0xad}. Text that is not hex makes std::stoul throw, and Load's
// catch then drops the whole value.
std::vector<uint8_t> ParseHex(const std::string& text) {
  std::vector<uint8_t> bytes;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) {
    size_t start = part.find_first_not_of(" \t\\");
    if (start == std::string::npos) continue;
    bytes.push_back(static_cast<uint8_t>(std::stoul(part.substr(start), nullptr, 16)));
  }
  return bytes;
}

// Each byte of the text becomes one UTF-16 code unit with the same numeric value, in native byte
// order, and a zero unit follows. So "ab" gives 6 bytes.
std::vector<uint8_t> WideBytes(const std::string& text) {
  std::vector<uint8_t> bytes;
  for (char c : text) {
    char16_t w = static_cast<unsigned char>(c);
    auto* p = reinterpret_cast<const uint8_t*>(&w);
    bytes.insert(bytes.end(), p, p + sizeof(WCHAR));
  }
  char16_t zero = 0;
  auto* p = reinterpret_cast<const uint8_t*>(&zero);
  bytes.insert(bytes.end(), p, p + sizeof(WCHAR));
  return bytes;
}

// A REG_SZ whose text prints plainly is written as "text"; anything else as hex.
bool PlainString(const Value& v, std::string* text) {
  // Only data that Load can read back as the same bytes passes: an even length, a final zero unit,
  // and printable ASCII in every other unit. An embedded zero or a character outside ASCII sends
  // the value out as hex(1).
  if (v.type != REG_SZ || v.data.size() % sizeof(WCHAR) != 0 || v.data.size() < sizeof(WCHAR)) return false;
  size_t count = v.data.size() / sizeof(WCHAR);
  const auto* w = reinterpret_cast<const WCHAR*>(v.data.data());
  if (w[count - 1] != 0) return false;
  text->clear();
  for (size_t i = 0; i + 1 < count; ++i) {
    if (w[i] < 0x20 || w[i] >= 0x7F) return false;
    text->push_back(static_cast<char>(w[i]));
  }
  return true;
}

// A missing or unreadable file gives an empty hive. A repeated section header merges into the same
// Key, and a repeated value name replaces the earlier value.
Hive Load(Core& core) {
  Hive hive;
  std::ifstream in(FileOf(core));
  if (!in) return hive;
  std::string line, pending;
  Key* current = nullptr;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A line is joined to the next one only when it ends in a backslash and holds "=hex". String
    // and dword lines never continue.
    if (!line.empty() && line.back() == '\\' && line.find("=hex") != std::string::npos) {
      pending += line.substr(0, line.size() - 1);
      continue;
    }
    if (!pending.empty()) {
      line = pending + line;
      pending.clear();
    }
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == ';') continue;
    line = line.substr(first);
    if (line[0] == '[') {
      std::string path = line.substr(1, line.rfind(']') - 1);
      // A section outside the services root clears current, so the values under it are skipped
      // until the next header inside the root.
      current = nullptr;
      if (Lower(path.substr(0, kServicesRoot.size())) == Lower(kServicesRoot)) {
        std::string key = TrimSlashes(path.substr(kServicesRoot.size()));
        Key& k = hive[Lower(key)];
        if (k.name.empty()) k.name = key;
        current = &k;
      }
      continue;
    }
    if (!current || line[0] != '"') continue;
    size_t close = 1;
    std::string name;
    while (close < line.size() && line[close] != '"') {
      if (line[close] == '\\' && close + 1 < line.size()) ++close;
      name += line[close++];
    }
    size_t eq = line.find('=', close);
    if (eq == std::string::npos) continue;
    std::string data = line.substr(eq + 1);
    Value v;
    v.name = name;
    try {
      // The digits are hex and are cut to 32 bits, then stored as 4 bytes in native order. So
      // "dword:0000000a" holds 10.
      if (data.rfind("dword:", 0) == 0) {
        uint32_t d = static_cast<uint32_t>(std::stoul(data.substr(6), nullptr, 16));
        v.type = REG_DWORD;
        v.data.assign(reinterpret_cast<uint8_t*>(&d), reinterpret_cast<uint8_t*>(&d) + 4);
      } else if (data.rfind("hex:", 0) == 0) {
        v.type = REG_BINARY;
        v.data = ParseHex(data.substr(4));
      } else if (data.rfind("hex(", 0) == 0) {
        size_t end = data.find("):");
        v.type = static_cast<ULONG>(std::stoul(data.substr(4, end - 4), nullptr, 16));
        v.data = ParseHex(data.substr(end + 2));
      } else if (!data.empty() && data[0] == '"') {
        std::string text;
        for (size_t i = 1; i < data.size() && data[i] != '"'; ++i) {
          if (data[i] == '\\' && i + 1 < data.size()) ++i;
          text += data[i];
        }
        v.type = REG_SZ;
        v.data = WideBytes(text);
      } else {
        continue;  // a line this reader does not understand is left out, not guessed at
      }
    } catch (const std::exception&) {
      continue;
    }
    bool replaced = false;
    // Every earlier value whose name matches without regard to case is replaced, so the last one
    // in the file wins.
    for (Value& old : current->values) {
      if (Lower(old.name) == Lower(v.name)) {
        old = v;
        replaced = true;
      }
    }
    if (!replaced) current->values.push_back(v);
  }
  return hive;
}

// Rewrites the whole file from the hive, with keys in the order of their lower-case paths. Values
// are written as dword when they are REG_DWORD with exactly 4 bytes, as a quoted string when
// PlainString allows it, and otherwise as single-line hex, which Load also reads.
void Save(Core& core, const Hive& hive) {
  std::filesystem::path file = FileOf(core);
  std::filesystem::create_directories(file.parent_path());
  std::ostringstream out;
  out << "Windows Registry Editor Version 5.00\n";
  for (const auto& [lower, key] : hive) {
    out << "\n[" << kServicesRoot << key.name << "]\n";
    for (const Value& v : key.values) {
      out << '"';
      for (char c : v.name) {
        if (c == '"' || c == '\\') out << '\\';
        out << c;
      }
      out << "\"=";
      std::string text;
      char hex[16];
      // A REG_DWORD value that is not 4 bytes long goes out as hex(4), so its bytes are kept.
      if (v.type == REG_DWORD && v.data.size() == 4) {
        uint32_t d;
        memcpy(&d, v.data.data(), 4);
        snprintf(hex, sizeof hex, "%08x", d);
        out << "dword:" << hex;
      } else if (PlainString(v, &text)) {
        out << '"';
        for (char c : text) {
          if (c == '"' || c == '\\') out << '\\';
          out << c;
        }
        out << '"';
      } else {
        if (v.type == REG_BINARY) {
          out << "hex:";
        } else {
          // The buffer of 16 holds the longest form, "hex(ffffffff):", which is 14 characters plus
          // the terminator.
          snprintf(hex, sizeof hex, "hex(%x):", v.type);
          out << hex;
        }
        for (size_t i = 0; i < v.data.size(); ++i) {
          snprintf(hex, sizeof hex, "%s%02x", i ? "," : "", v.data[i]);
          out << hex;
        }
      }
      out << '\n';
    }
  }
  // The text is written to a side file and then renamed over the real one. On POSIX the rename
  // swaps the file in one step, so Load opens either the old file or the new one, never a partial
  // write.
  std::string temporary = file.string() + ".tmp";
  {
    std::ofstream f(temporary, std::ios::trunc);
    f << out.str();
  }
  std::filesystem::rename(temporary, file);
}

// Returns the first value whose name matches without regard to case, or null.
const Value* Find(const Key& key, const std::string& name) {
  for (const Value& v : key.values) {
    if (Lower(v.name) == Lower(name)) return &v;
  }
  return nullptr;
}

bool IsString(ULONG type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// Stores one value into a direct entry's EntryContext the way the platform does: strings into
// the UNICODE_STRING it points to, up to four bytes in place, larger data into a buffer that
// starts with its size.
NTSTATUS StoreDirect(PRTL_QUERY_REGISTRY_TABLE entry, ULONG type, const void* data, ULONG length) {
  if (!entry->EntryContext) return STATUS_INVALID_PARAMETER;
  if (IsString(type)) {
    auto* target = static_cast<UNICODE_STRING*>(entry->EntryContext);
    ULONG bytes = length;
    // The trailing zero is left out of Length. For example, "ab" as 6 bytes gives Length 4.
    if (bytes >= sizeof(WCHAR) && static_cast<const WCHAR*>(data)[bytes / sizeof(WCHAR) - 1] == 0) {
      bytes -= sizeof(WCHAR);
    }
    // The limit of 0xFFFC keeps bytes plus the terminator within the USHORT MaximumLength.
    if (bytes > 0xFFFC) return STATUS_BUFFER_TOO_SMALL;
    // A null Buffer asks for a new pool buffer sized exactly for the text and its terminator. The
    // caller then owns that buffer.
    if (!target->Buffer) {
      target->Buffer = static_cast<PWCH>(ExAllocatePoolWithTag(PagedPool, bytes + sizeof(WCHAR), 0x52746C51 /* "QltR" in memory */));
      if (!target->Buffer) return STATUS_INSUFFICIENT_RESOURCES;
      target->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    }
    if (bytes + sizeof(WCHAR) > target->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
    memcpy(target->Buffer, data, bytes);
    target->Buffer[bytes / sizeof(WCHAR)] = 0;
    target->Length = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
  }
  // Data of up to 4 bytes is copied into the first bytes of EntryContext. Any bytes after the
  // copied length keep their old contents.
  if (length <= sizeof(ULONG)) {
    memcpy(entry->EntryContext, data, length);
    return STATUS_SUCCESS;
  }
  // For longer data, the buffer's first LONG gives its size. A negative size -n takes the raw data
  // if n covers it. A positive size needs room for a header of the length and type ULONGs before
  // the data. For example, 6 bytes need a size of at least 14.
  LONG size = *static_cast<LONG*>(entry->EntryContext);
  auto* out = static_cast<uint8_t*>(entry->EntryContext);
  if (size < 0) {
    if (static_cast<ULONG>(-static_cast<int64_t>(size)) < length) return STATUS_BUFFER_TOO_SMALL;
    memcpy(out, data, length);
    return STATUS_SUCCESS;
  }
  if (size == 0 || static_cast<ULONG>(size) < length + 2 * sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
  ULONG header[2] = {length, type};
  memcpy(out, header, sizeof header);
  memcpy(out + sizeof header, data, length);
  return STATUS_SUCCESS;
}

}  // namespace
}  // namespace hosted::internal

using namespace hosted::internal;

namespace hosted {

// Gives the path of the file that the setters and queries read and write.
std::filesystem::path RegistryFile() { return FileOf(Kern("hosted::RegistryFile")); }

// A missing key is created under the path as given. A value whose name matches without regard to
// case gets the new type and data, and otherwise the value is appended. The file is then saved.
void SetServiceValue(const std::string& key, const std::string& name, ULONG type,
                     const std::vector<uint8_t>& data) {
  Core& core = Kern("hosted::SetServiceValue");
  std::lock_guard<std::mutex> guard(RegistryLock());
  Hive hive = Load(core);
  std::string path = TrimSlashes(key);
  Key& k = hive[Lower(path)];
  if (k.name.empty()) k.name = path;
  for (Value& v : k.values) {
    if (Lower(v.name) == Lower(name)) {
      v.type = type;
      v.data = data;
      Save(core, hive);
      return;
    }
  }
  k.values.push_back({name, type, data});
  Save(core, hive);
}

// Stores the 4 bytes in native order, the same form Load makes from "dword:".
void SetServiceDword(const std::string& key, const std::string& name, uint32_t value) {
  auto* p = reinterpret_cast<const uint8_t*>(&value);
  SetServiceValue(key, name, REG_DWORD, std::vector<uint8_t>(p, p + 4));
}

// Gives no result when the key or value is missing, or when the value is not a 4-byte REG_DWORD.
std::optional<uint32_t> GetServiceDword(const std::string& key, const std::string& name) {
  Core& core = Kern("hosted::GetServiceDword");
  std::lock_guard<std::mutex> guard(RegistryLock());
  Hive hive = Load(core);
  auto it = hive.find(Lower(TrimSlashes(key)));
  if (it == hive.end()) return std::nullopt;
  const Value* v = Find(it->second, name);
  if (!v || v->type != REG_DWORD || v->data.size() != 4) return std::nullopt;
  uint32_t d;
  memcpy(&d, v->data.data(), 4);
  return d;
}

// A missing key leaves the file untouched. A missing value still rewrites the file.
void DeleteServiceValue(const std::string& key, const std::string& name) {
  Core& core = Kern("hosted::DeleteServiceValue");
  std::lock_guard<std::mutex> guard(RegistryLock());
  Hive hive = Load(core);
  auto it = hive.find(Lower(TrimSlashes(key)));
  if (it == hive.end()) return;
  std::erase_if(it->second.values, [&](const Value& v) { return Lower(v.name) == Lower(name); });
  Save(core, hive);
}

// An existing key keeps its values and its first-seen name. The file is rewritten either way.
void CreateServiceKey(const std::string& key) {
  Core& core = Kern("hosted::CreateServiceKey");
  std::lock_guard<std::mutex> guard(RegistryLock());
  Hive hive = Load(core);
  std::string path = TrimSlashes(key);
  Key& k = hive[Lower(path)];
  if (k.name.empty()) k.name = path;
  Save(core, hive);
}

// Deletes the key and every key below it. The "\" added to the prefix stops "Foo" from matching
// "Foobar".
void DeleteServiceKey(const std::string& key) {
  Core& core = Kern("hosted::DeleteServiceKey");
  std::lock_guard<std::mutex> guard(RegistryLock());
  Hive hive = Load(core);
  std::string lower = Lower(TrimSlashes(key));
  for (auto it = hive.begin(); it != hive.end();) {
    if (it->first == lower || it->first.rfind(lower + "\\", 0) == 0) {
      it = hive.erase(it);
    } else {
      ++it;
    }
  }
  Save(core, hive);
}

}  // namespace hosted

// Works on a snapshot loaded under the lock. Query routines run without the lock held, so they may
// call the setters without deadlock. A setter's changes do not reach this snapshot.
extern "C" NTSTATUS RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path,
                                           PRTL_QUERY_REGISTRY_TABLE QueryTable, PVOID Context,
                                           PVOID) {
  const char* call = "RtlQueryRegistryValues";
  RequireIrqlAtMost(PASSIVE_LEVEL, call);
  Core& core = Kern(call);
  if (!QueryTable) hosted::BugCheck(call, "null query table");
  std::string path = Path ? Narrow(Path, hosted::WideLength(Path)) : "";
  // The optional bit is ignored here. Only absolute paths into the services key and
  // RTL_REGISTRY_SERVICES paths are served.
  ULONG relative = RelativeTo & ~static_cast<ULONG>(RTL_REGISTRY_OPTIONAL);
  if (relative == RTL_REGISTRY_ABSOLUTE) {
    if (Lower(path.substr(0, kAbsoluteServices.size())) != Lower(kAbsoluteServices)) {
      return STATUS_OBJECT_NAME_NOT_FOUND;  // only the services key exists in this machine
    }
    path = path.substr(kAbsoluteServices.size());
  } else if (relative != RTL_REGISTRY_SERVICES) {
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  Hive hive;
  {
    std::lock_guard<std::mutex> guard(RegistryLock());
    hive = Load(core);
  }
  std::string top = Lower(TrimSlashes(path));
  auto found = hive.find(top);
  if (found == hive.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
  const Key* key = &found->second;
  bool deleted = false;
  // The table ends at the first entry that has neither a routine nor a name.
  for (PRTL_QUERY_REGISTRY_TABLE entry = QueryTable; entry->QueryRoutine || entry->Name; ++entry) {
    if (entry->Flags & RTL_QUERY_REGISTRY_TOPKEY) key = &found->second;
    // A subkey is looked up one level below the top key, not below the current key. If it is
    // missing, the whole query fails. An entry with no routine only switches the key.
    if (entry->Flags & RTL_QUERY_REGISTRY_SUBKEY) {
      auto sub = hive.find(top + "\\" + Lower(Narrow(entry->Name, hosted::WideLength(entry->Name))));
      if (sub == hive.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
      key = &sub->second;
      if (!entry->QueryRoutine) continue;
    }
    // A NOVALUE entry calls its routine once, with no value name and no data.
    if (entry->Flags & RTL_QUERY_REGISTRY_NOVALUE) {
      if (entry->QueryRoutine) {
        NTSTATUS status = entry->QueryRoutine(nullptr, REG_NONE, nullptr, 0, Context, entry->EntryContext);
        if (!NT_SUCCESS(status)) return status;
      }
      continue;
    }
    bool direct = entry->Flags & RTL_QUERY_REGISTRY_DIRECT;
    if (!entry->Name) {
      // No name: the routine sees every value of the key.
      if (direct) return STATUS_INVALID_PARAMETER;
      for (const Value& v : key->values) {
        std::u16string wide = hosted::Wide(v.name);
        NTSTATUS status = entry->QueryRoutine(wide.data(), v.type, const_cast<uint8_t*>(v.data.data()),
                                              static_cast<ULONG>(v.data.size()), Context, entry->EntryContext);
        if (!NT_SUCCESS(status)) return status;
      }
      continue;
    }
    std::string name = Narrow(entry->Name, hosted::WideLength(entry->Name));
    // The low 24 bits of DefaultType give the default type. The TYPECHECK type is taken from the
    // bits above RTL_QUERY_REGISTRY_TYPECHECK_SHIFT.
    ULONG default_type = entry->DefaultType & 0x00FFFFFF;
    const Value* value = Find(*key, name);
    if (value && (entry->Flags & RTL_QUERY_REGISTRY_TYPECHECK) &&
        value->type != (entry->DefaultType >> RTL_QUERY_REGISTRY_TYPECHECK_SHIFT)) {
      return STATUS_OBJECT_TYPE_MISMATCH;
    }
    // A direct entry that names its type by its default takes only values of that type: a
    // string or a long binary written where the driver expects a DWORD would otherwise be
    // stored over whatever follows its ULONG. Such a value reads as absent.
    if (value && direct && default_type != REG_NONE && value->type != default_type) value = nullptr;
    ULONG type;
    const void* data;
    ULONG length;
    if (value) {
      type = value->type;
      data = value->data.data();
      length = static_cast<ULONG>(value->data.size());
    } else {
      // When no default type is given, an absent value fails the query even without REQUIRED.
      if (entry->Flags & RTL_QUERY_REGISTRY_REQUIRED) return STATUS_OBJECT_NAME_NOT_FOUND;
      if (default_type == REG_NONE) return STATUS_OBJECT_NAME_NOT_FOUND;
      type = default_type;
      data = entry->DefaultData;
      length = entry->DefaultLength;
      // A string default of length 0 is measured up to its terminator. For example, L"ab" gives 6.
      if (IsString(type) && length == 0 && data) {
        length = static_cast<ULONG>((hosted::WideLength(static_cast<const char16_t*>(data)) + 1) * sizeof(WCHAR));
      }
    }
    // The name is copied because the routine takes a non-const pointer.
    std::u16string wide_name(entry->Name);
    NTSTATUS status = direct ? StoreDirect(entry, type, data, length)
                             : entry->QueryRoutine(wide_name.data(), type, const_cast<void*>(data), length,
                                                   Context, entry->EntryContext);
    if (!NT_SUCCESS(status)) return status;
    // A deleted value leaves only the snapshot here, and that happens only after the entry
    // succeeded. The snapshot is saved once, at the end.
    if (value && (entry->Flags & RTL_QUERY_REGISTRY_DELETE)) {
      Key& k = const_cast<Key&>(*key);
      std::erase_if(k.values, [&](const Value& v) { return Lower(v.name) == Lower(name); });
      deleted = true;
    }
  }
  // The file is rewritten only when some entry deleted a value.
  if (deleted) {
    std::lock_guard<std::mutex> guard(RegistryLock());
    Save(core, hive);
  }
  return STATUS_SUCCESS;
}
