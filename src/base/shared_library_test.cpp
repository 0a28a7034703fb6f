/*
 * Runs the loading and the lookup against the real dynamic loader, with one name that loads and
 * two that do not. The first tests use a SharedLibrary directly; the last goes through
 * load_functions and checks that the library's message reaches the table.
 */
#include "base/shared_library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

namespace kestravo {
namespace {

using ::testing::HasSubstr;

// The C library is in every process; the other names are in none.
constexpr const char* kPresent = "libc.so.6";
constexpr const char* kAbsent = "libkestravo-absent.so.0";
constexpr const char* kAlsoAbsent = "libkestravo-absent.so.1";

TEST(SharedLibrary, TheFirstNameThatLoadsIsOpenedAndItsFunctionsCalled) {
  // In the second list the first name fails, so the empty problem() below shows that its error was
  // dropped once the next name loaded.
  for (const auto& sonames : {std::initializer_list<const char*>{kPresent},
                              std::initializer_list<const char*>{kAbsent, kPresent}}) {
    SharedLibrary library(sonames);
    std::size_t (*length)(const char*) = nullptr;
    library.find("strlen", length);
    ASSERT_NE(length, nullptr) << library.problem();
    EXPECT_EQ(length("nine pins"), 9U);
    EXPECT_EQ(library.problem(), "");
  }
}

TEST(SharedLibrary, ALibraryThatDoesNotLoadSaysWhyForEachNameAndFindsNothing) {
  SharedLibrary one({kAbsent});
  EXPECT_THAT(one.problem(), HasSubstr(kAbsent));
  SharedLibrary both({kAbsent, kAlsoAbsent});
  // The loader's message begins with the name and a colon; the "; " before the second name is the
  // constructor's separator.
  EXPECT_THAT(both.problem(), HasSubstr(std::string(kAbsent) + ": "));
  EXPECT_THAT(both.problem(), HasSubstr(std::string("; ") + kAlsoAbsent + ": "));
  const std::string why = both.problem();
  // Starts non-null, so the null checked below can only come from find() overwriting it.
  std::size_t (*length)(const char*) = &std::strlen;
  both.find("strlen", length);
  EXPECT_EQ(length, nullptr);
  EXPECT_EQ(both.problem(), why);  // still the reason it did not load
  EXPECT_EQ(SharedLibrary({}).problem(), "no library named to load");
}

TEST(SharedLibrary, TheFirstFunctionMissingIsTheProblemAndTheOthersAreStillFound) {
  SharedLibrary library({kPresent});
  void (*missing)() = nullptr;
  // Both lookups fail, but the second finds problem_ already filled and leaves it, so the message
  // names the first.
  library.find("kestravo_no_such_function", missing);
  library.find("kestravo_nor_this_one", missing);
  std::size_t (*length)(const char*) = nullptr;
  library.find("strlen", length);
  EXPECT_EQ(missing, nullptr);
  EXPECT_NE(length, nullptr);
  EXPECT_EQ(library.problem(), std::string(kPresent) + " has no kestravo_no_such_function");
}

// A loader's table: usable when every function was found, else not, with
// the library's reason.
TEST(FunctionTable, IsUsableOnlyWithEveryFunctionFound) {
  struct Api {
    std::size_t (*strlen)(const char*) = nullptr;
    void (*missing)() = nullptr;
  };
  const auto whole = load_functions<Api>(
      {kPresent}, [](SharedLibrary& library, Api& api) { library.find("strlen", api.strlen); });
  // usable() writes the reason only when it returns false, so this text must survive the call on
  // the whole table.
  std::string why = "untouched";
  EXPECT_TRUE(whole.usable(&why));
  EXPECT_EQ(why, "untouched");
  ASSERT_NE(whole.api.strlen, nullptr);
  EXPECT_EQ(whole.api.strlen("dots"), 4U);
  const auto lacking = load_functions<Api>({kPresent}, [](SharedLibrary& library, Api& api) {
    library.find("strlen", api.strlen);
    library.find("kestravo_no_such_function", api.missing);
  });
  EXPECT_FALSE(lacking.usable(&why));
  EXPECT_EQ(why, std::string(kPresent) + " has no kestravo_no_such_function");
  // A caller that wants only the answer may pass null.
  EXPECT_FALSE(lacking.usable(nullptr));
}

}  // namespace
}  // namespace kestravo
