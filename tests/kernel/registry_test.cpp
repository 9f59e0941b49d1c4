// The services key: direct DWORD queries with defaults, required values, query routines, a
// missing key, mistyped values that must not overflow, and persistence through the file.
#include "support/kernel_test.h"

#include <fstream>
#include <sstream>

namespace {

// Relative to the services root because queries pass RTL_REGISTRY_SERVICES.
const char16_t* const kKey = u"z4817ev\\Parameters";

class RegistryTest : public KernelTest {
 protected:
  // The driver's query: one direct REG_DWORD entry whose default is 0.
  NTSTATUS QueryDword(const char16_t* name, ULONG* value, ULONG flags = 0, ULONG default_type = REG_DWORD) {
    // DefaultData points here: a zero default of sizeof(ULONG) bytes.
    static ULONG zero = 0;
    // The zeroed second entry ends the table.
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT | flags;
    table[0].Name = const_cast<PWSTR>(name);
    table[0].EntryContext = value;
    table[0].DefaultType = default_type;
    table[0].DefaultData = &zero;
    table[0].DefaultLength = sizeof(ULONG);
    // With RTL_QUERY_REGISTRY_DIRECT, EntryContext is where the value itself is stored.
    return RtlQueryRegistryValues(RTL_REGISTRY_SERVICES | RTL_REGISTRY_OPTIONAL, kKey, table, nullptr, nullptr);
  }
};

TEST_F(RegistryTest, MissingKeyIsNotFoundAndLeavesTheTargetAlone) {
  // value[1] is a marker: a write of more than one ULONG would change it.
  ULONG value[2] = {0xAAAA, 0xBBBB};
  EXPECT_EQ(QueryDword(u"PALDefault", value), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(value[0], 0xAAAAu);
}

TEST_F(RegistryTest, PresentDwordIsReadAndAbsentOneTakesTheDefault) {
  hosted::SetServiceDword("z4817ev\\Parameters", "FDECDefault", 7);
  ULONG value[2] = {0xAAAA, 0xBBBB};
  EXPECT_EQ(QueryDword(u"FDECDefault", value), STATUS_SUCCESS);
  EXPECT_EQ(value[0], 7u);
  // The lower-case name finds the same value.
  EXPECT_EQ(QueryDword(u"fdecdefault", value), STATUS_SUCCESS);  // names are case-insensitive
  EXPECT_EQ(value[0], 7u);
  // The absent value takes the zero default; value[1] still holding 0xBBBB shows only 4 bytes were
  // written.
  EXPECT_EQ(QueryDword(u"PALDefault", value), STATUS_SUCCESS);
  EXPECT_EQ(value[0], 0u);
  EXPECT_EQ(value[1], 0xBBBBu);
}

TEST_F(RegistryTest, AbsentValueWithoutDefaultOrRequiredIsNotFound) {
  hosted::CreateServiceKey("z4817ev\\Parameters");
  ULONG value = 0xAAAA;
  // REG_NONE gives no default, so the absent value is not found; RTL_QUERY_REGISTRY_REQUIRED fails
  // the same way, and value stays untouched.
  EXPECT_EQ(QueryDword(u"PALDefault", &value, 0, REG_NONE), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(QueryDword(u"PALDefault", &value, RTL_QUERY_REGISTRY_REQUIRED), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(value, 0xAAAAu);
}

TEST_F(RegistryTest, MistypedValueReadsAsAbsentInsteadOfOverflowingTheDword) {
  // 64 bytes, far more than the 4-byte target can hold.
  std::vector<uint8_t> long_binary(64, 0x55);
  hosted::SetServiceValue("z4817ev\\Parameters", "PALDefault", REG_BINARY, long_binary);
  std::vector<uint8_t> text;
  // Builds the UTF-16 bytes one unit at a time; the resize below adds a zero terminator unit.
  for (char16_t c : std::u16string(u"yes please")) {
    auto* p = reinterpret_cast<const uint8_t*>(&c);
    text.insert(text.end(), p, p + sizeof(WCHAR));
  }
  text.resize(text.size() + sizeof(WCHAR));
  hosted::SetServiceValue("z4817ev\\Parameters", "MONODefault", REG_SZ, text);
  for (const char16_t* name : {u"PALDefault", u"MONODefault"}) {
    ULONG value[4] = {0xAAAA, 0xBBBB, 0xCCCC, 0xDDDD};
    // Both mistyped values read as absent: the zero default lands in value[0], and value[1] to
    // value[3] keeping their markers shows nothing past 4 bytes was written.
    EXPECT_EQ(QueryDword(name, value), STATUS_SUCCESS);
    EXPECT_EQ(value[0], 0u);
    EXPECT_EQ(value[1], 0xBBBBu);
    EXPECT_EQ(value[2], 0xCCCCu);
    EXPECT_EQ(value[3], 0xDDDDu);
  }
}

TEST_F(RegistryTest, QueryRoutineSeesNameTypeAndData) {
  hosted::SetServiceDword("z4817ev\\Parameters", "Deinterlace", 1);
  struct Seen {
    std::string name;
    ULONG type = 0;
    ULONG value = 0;
    ULONG length = 0;
  } seen;
  RTL_QUERY_REGISTRY_TABLE table[2] = {};
  // Without the DIRECT flag the routine receives the name, type, data and length; context is the
  // pointer given as RtlQueryRegistryValues' fourth argument, here &seen.
  table[0].QueryRoutine = [](PWSTR name, ULONG type, PVOID data, ULONG length, PVOID context, PVOID) NTAPI -> NTSTATUS {
    auto* s = static_cast<Seen*>(context);
    // Narrows each UTF-16 unit to a char, which keeps an ASCII name intact.
    s->name = std::string(name, name + std::char_traits<char16_t>::length(name));
    s->type = type;
    s->length = length;
    memcpy(&s->value, data, sizeof(ULONG));
    return STATUS_SUCCESS;
  };
  table[0].Name = const_cast<PWSTR>(u"Deinterlace");
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, kKey, table, &seen, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(seen.name, "Deinterlace");
  EXPECT_EQ(seen.type, static_cast<ULONG>(REG_DWORD));
  EXPECT_EQ(seen.length, 4u);
  EXPECT_EQ(seen.value, 1u);
}

TEST_F(RegistryTest, ValuesLiveInAReadableFileThatEditsReachTheQuery) {
  hosted::SetServiceDword("z4817ev\\Parameters", "PALDefault", 1);
  std::ifstream in(hosted::RegistryFile());
  std::stringstream text;
  text << in.rdbuf();
  // The exact .reg text that SetServiceDword leaves behind.
  EXPECT_EQ(text.str(),
            "Windows Registry Editor Version 5.00\n"
            "\n"
            "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\z4817ev\\Parameters]\n"
            "\"PALDefault\"=dword:00000001\n");
  // A person edits the file between runs.
  std::ofstream(hosted::RegistryFile(), std::ios::app) << "\"PreviewMode\"=dword:0000000a\n";
  ULONG value = 0;
  EXPECT_EQ(QueryDword(u"PreviewMode", &value), STATUS_SUCCESS);
  EXPECT_EQ(value, 10u);
  EXPECT_EQ(hosted::GetServiceDword("z4817ev\\Parameters", "PreviewMode"), 10u);
  hosted::DeleteServiceValue("z4817ev\\Parameters", "PreviewMode");
  EXPECT_EQ(hosted::GetServiceDword("z4817ev\\Parameters", "PreviewMode"), std::nullopt);
  // After the delete, the query falls back to the zero default.
  EXPECT_EQ(QueryDword(u"PreviewMode", &value), STATUS_SUCCESS);
  EXPECT_EQ(value, 0u);
  // With the whole key gone, queries report the key as not found.
  hosted::DeleteServiceKey("z4817ev");
  EXPECT_EQ(QueryDword(u"PALDefault", &value), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST(RegistryPersistenceTest, SettingsSurviveTheKernel) {
  // mkdtemp replaces the trailing X's in place with a unique suffix, which is why the string's own
  // buffer is passed.
  std::string pattern = (std::filesystem::temp_directory_path() / "z4817-registry-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  hosted::KernelOptions options;
  options.system_root = pattern;
  {
    // The first kernel stores the value and is destroyed at the closing brace.
    hosted::Kernel kernel(options);
    hosted::SetServiceDword("z4817ev\\Parameters", "MONODefault", 1);
  }
  {
    // A second kernel over the same root must read the stored value back.
    hosted::Kernel kernel(options);
    ULONG value = 0;
    static ULONG zero = 0;
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
    table[0].Name = const_cast<PWSTR>(u"MONODefault");
    table[0].EntryContext = &value;
    table[0].DefaultType = REG_DWORD;
    table[0].DefaultData = &zero;
    table[0].DefaultLength = sizeof(ULONG);
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, kKey, table, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(value, 1u);
  }
  // The settings file lives at registry/services.reg under system_root.
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(pattern) / "registry" / "services.reg"));
  // Removes the temporary root and everything in it.
  std::filesystem::remove_all(pattern);
}

}  // namespace
