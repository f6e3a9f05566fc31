// Reading the files that configurations name: only regular files are read; anything else is
// refused at once with a text that says what it is, so a FIFO can never hang a start-up.
#include "common/config/file_text.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace corvane::config {
namespace CORVANE_TEST_FILE_ID {

TEST(ReadTextFile, ReadsRegularFilesAndRefusesEverythingElseAtOnce) {
  test::TempDir dir;
  const auto regular = dir.path() / "a.toml";
  std::ofstream(regular) << "x = 1\n";
  const auto fifo = dir.path() / "fifo.toml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  auto ok = read_text_file(regular.string());
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "x = 1\n");

  struct Case {
    std::string path;
    int os_error;
    std::string text;
  };
  const Case cases[] = {
      // Nobody ever writes into this FIFO: a blocking open would wait for ever.
      {fifo.string(), EINVAL, "is a FIFO, not a regular file"},
      {"/dev/null", EINVAL, "is a character device, not a regular file"},
      {"/dev/zero", EINVAL, "is a character device, not a regular file"},
      {dir.str(), EISDIR, "Is a directory (os error 21)"},
      {(dir.path() / "none.toml").string(), ENOENT, "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    auto r = read_text_file(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().os_error, c.os_error) << c.path;
    EXPECT_EQ(r.error().text, c.text) << c.path;
  }
}

}  // namespace
}  // namespace corvane::config
