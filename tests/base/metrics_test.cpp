// The metrics text (Prometheus exposition format 0.0.4) and the whole-file
// replacement it is written with.
#include "base/metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/file_replace.h"
#include "base/platform.h"

namespace larkway {
namespace {

namespace fs = std::filesystem;
using Type = MetricFamily::Type;

std::string Exposition(const MetricsSnapshot& snapshot) {
  std::string out;
  AppendExposition(snapshot, out);
  return out;
}

// One gauge sample labelled server=<value>, as written.
std::string LabelLine(const std::string& value) {
  return Exposition({MetricFamily{"m", "", Type::kGauge, {MetricSample{{{"server", value}}, 1}}}});
}

TEST(Metrics, FamiliesInOrderWithoutEmptyOnesOrInvalidNames) {
  const MetricsSnapshot snapshot = {
      MetricFamily{"larkway_server_commands_written_total",
                   "Commands written.",
                   Type::kCounter,
                   {MetricSample{{{"server", "a"}, {"host", "10.0.0.1"}, {"port", "6610"}}, 12},
                    MetricSample{{{"server", "b"}, {"host", "h"}, {"port", "1"}}, 0}}},
      MetricFamily{"larkway_server_last_error_info", "Last error.", Type::kGauge, {}},  // no error: left out
      MetricFamily{"larkway_start_time_seconds", "", Type::kGauge, {MetricSample{{}, 1700000000}}},
      MetricFamily{"9bad", "x", Type::kGauge, {MetricSample{{}, 1}}},
      MetricFamily{"bad-name", "x", Type::kGauge, {MetricSample{{}, 1}}},
      MetricFamily{"larkway:ratio", "Colons are allowed.", Type::kGauge,
                   {MetricSample{{{"bad label", "x"}}, 1}, MetricSample{{{"__reserved", "x"}}, 1},
                    MetricSample{{{"ok", "y"}}, 0.5}}},
      MetricFamily{"only_bad_labels", "x", Type::kGauge, {MetricSample{{{"1x", "y"}}, 1}}},
  };
  EXPECT_EQ(Exposition(snapshot),
            "# HELP larkway_server_commands_written_total Commands written.\n"
            "# TYPE larkway_server_commands_written_total counter\n"
            "larkway_server_commands_written_total{server=\"a\",host=\"10.0.0.1\",port=\"6610\"} 12\n"
            "larkway_server_commands_written_total{server=\"b\",host=\"h\",port=\"1\"} 0\n"
            "# TYPE larkway_start_time_seconds gauge\n"
            "larkway_start_time_seconds 1700000000\n"
            "# HELP larkway:ratio Colons are allowed.\n"
            "# TYPE larkway:ratio gauge\n"
            "larkway:ratio{ok=\"y\"} 0.5\n");

  std::string out = "kept\n";
  AppendExposition({}, out);
  EXPECT_EQ(out, "kept\n");
}

TEST(Metrics, EscapingOfHelpAndLabelValues) {
  struct Case {
    std::string text;
    std::string help;   // as written after "# HELP m "
    std::string label;  // as written between the quotes
  };
  for (const Case& c : {
           Case{"plain text", "plain text", "plain text"},
           Case{"a\\b", "a\\\\b", "a\\\\b"},
           Case{"say \"hi\"", "say \"hi\"", "say \\\"hi\\\""},
           Case{"two\nlines", "two\\nlines", "two\\nlines"},
           Case{"\\n is not a line feed", "\\\\n is not a line feed", "\\\\n is not a line feed"},
           Case{"end\\", "end\\\\", "end\\\\"},
           Case{"tab\tand cr\r", "tab\tand cr\r", "tab\tand cr\r"},
           Case{"{a=\"b\",c}", "{a=\"b\",c}", "{a=\\\"b\\\",c}"},
           Case{"# TYPE x counter", "# TYPE x counter", "# TYPE x counter"},
       }) {
    EXPECT_EQ(Exposition({MetricFamily{"m", c.text, Type::kGauge, {MetricSample{{}, 1}}}}),
              "# HELP m " + c.help + "\n# TYPE m gauge\nm 1\n")
        << c.text;
    EXPECT_EQ(LabelLine(c.text), "# TYPE m gauge\nm{server=\"" + c.label + "\"} 1\n") << c.text;
  }
}

// Section names come from the configuration file, whatever its code page:
// the text stays well-formed UTF-8 (an exporter rejects the whole file
// otherwise), with every byte that is not part of UTF-8 shown as U+FFFD.
TEST(Metrics, LabelValuesThatAreNotUtf8BecomeReplacementCharacters) {
  const std::string kReplacement = "\xef\xbf\xbd";
  struct Case {
    std::string value;
    std::string written;
  };
  for (const Case& c : {
           Case{"\xb1\xb1\xbe\xa9", kReplacement + kReplacement + kReplacement + kReplacement},  // GBK
           Case{"\xe5\x8c\x97\xe4\xba\xac", "\xe5\x8c\x97\xe4\xba\xac"},  // UTF-8 stays as it is
           Case{"gps\xb7\xfe\xce\xf1\"1\"", "gps" + kReplacement + kReplacement + kReplacement + kReplacement +
                                                "\\\"1\\\""},
           Case{"\xe5\x8c", kReplacement + kReplacement},  // cut short
           Case{"\xf0\x9f\x9a\x9a", "\xf0\x9f\x9a\x9a"},   // beyond 16 bits
       }) {
    EXPECT_EQ(LabelLine(c.value), "# TYPE m gauge\nm{server=\"" + c.written + "\"} 1\n");
  }
  EXPECT_EQ(Exposition({MetricFamily{"m", "caf\xe9", Type::kGauge, {MetricSample{{}, 1}}}}),
            "# HELP m caf" + kReplacement + "\n# TYPE m gauge\nm 1\n");
}

TEST(Metrics, NumberTexts) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    std::string text;
  };
  for (const Case& c : {
           Case{0, "0"},
           Case{-0.0, "0"},
           Case{1, "1"},
           Case{-1, "-1"},
           Case{1e6, "1000000"},
           Case{123456789012.0, "123456789012"},
           Case{9007199254740991.0, "9007199254740991"},
           Case{9007199254740992.0, "9007199254740992"},
           Case{-9007199254740992.0, "-9007199254740992"},
           Case{18446744073709551616.0, "18446744073709551616"},  // shortest form: no exponent needed
           Case{1.5e20, "1.5e+20"},
           Case{1e300, "1e+300"},
           Case{0.5, "0.5"},
           Case{-2.25, "-2.25"},
           Case{0.1, "0.1"},
           Case{1.0 / 3, "0.3333333333333333"},
           Case{1700000000.25, "1700000000.25"},
           Case{1e-7, "1e-07"},
           Case{5e-324, "5e-324"},
           Case{std::nan(""), "NaN"},
           Case{inf, "+Inf"},
           Case{-inf, "-Inf"},
       }) {
    std::string out;
    AppendMetricNumber(c.value, out);
    EXPECT_EQ(out, c.text);
    if (std::isfinite(c.value)) {
      EXPECT_EQ(std::strtod(out.c_str(), nullptr), c.value) << out;
    }
  }
}

// Runs in a process whose code page is GBK (see the CMake test entry).
TEST(CodePage, MetricTextFromGbk) {
  const std::string cp = platform::AnsiCodePageName();
  if (cp != "GBK" && cp != "CP936") GTEST_SKIP() << "code page is " << cp;
  EXPECT_EQ(MetricTextFromCodePage("\xb1\xb1\xbe\xa9 gps"), "\xe5\x8c\x97\xe4\xba\xac gps");  // Beijing
  EXPECT_EQ(MetricTextFromCodePage("plain"), "plain");
  EXPECT_EQ(MetricTextFromCodePage(""), "");
}

class FileReplacement : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("larkway_metrics_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(folder_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  std::wstring Path(const std::wstring& name) const {
    return platform::FromFsPath(folder_) + platform::kPathSep + name;
  }
  // The whole file as a reader that lets others rename and delete it sees
  // it; false when it cannot be opened.
  static bool Read(const std::wstring& path, std::string& bytes) {
    platform::DataFile file;
    platform::Error error;
    if (!file.Open(path, false, false, error)) return false;
    bytes.assign(static_cast<size_t>(std::max<int64_t>(file.Size(error), 0)) + 1, '\0');
    const int64_t n = file.ReadAt(0, bytes.data(), bytes.size(), error);
    bytes.resize(static_cast<size_t>(std::max<int64_t>(n, 0)));
    return n >= 0;
  }

  fs::path folder_;
};

TEST_F(FileReplacement, ReplacesContentsAndLeavesNoTemporaryFile) {
  const std::wstring path = Path(L"larkway.prom");
  EXPECT_FALSE(ReplacementTemporaryPath(path).ends_with(L".prom"));

  // A temporary file left longer by an earlier crash is cut to the new size.
  {
    platform::DataFile stale;
    platform::Error error;
    ASSERT_TRUE(stale.Open(ReplacementTemporaryPath(path), true, true, error));
    ASSERT_TRUE(stale.WriteAt(0, "a much longer leftover text\n", 28, error));
  }
  platform::Error error;
  for (const std::string& contents : {std::string("first version\n"), std::string("2\n"), std::string()}) {
    ASSERT_TRUE(ReplaceFileContents(path, contents, error)) << error.code;
    EXPECT_FALSE(error);
    std::string bytes;
    ASSERT_TRUE(Read(path, bytes));
    EXPECT_EQ(bytes, contents);
    std::vector<fs::path> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder_)) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<fs::path>{fs::path("larkway.prom")});
  }

  // A folder that does not exist: the call fails, says so and creates nothing.
  const std::wstring missing = Path(L"missing") + platform::kPathSep + L"larkway.prom";
  EXPECT_FALSE(ReplaceFileContents(missing, "x", error));
  EXPECT_TRUE(error);
  EXPECT_FALSE(fs::exists(folder_ / "missing"));
}

// The generation's text: its number first, then a number of samples that
// depends on it, so that consecutive files differ in size.
std::string Generation(int n) {
  MetricsSnapshot snapshot = {MetricFamily{"test_generation", "Generation.", Type::kGauge, {MetricSample{{}, 1.0 * n}}},
                              MetricFamily{"test_padding", "Padding \\ \"x\"", Type::kCounter, {}}};
  for (int i = 0; i < (n * 37) % 200; ++i)
    snapshot[1].samples.push_back(MetricSample{{{"i", std::to_string(i)}, {"v", std::string(i % 50, 'x')}}, 1.0 * i});
  std::string out;
  AppendExposition(snapshot, out);
  return out;
}

// A reader that does what an exporter does on every scrape (list the folder,
// read every "*.prom" file) while a writer replaces the file in a loop: every
// file it finds is the whole text of one generation, and it never finds none.
TEST_F(FileReplacement, ReaderNeverSeesAPartialFile) {
  const std::wstring path = Path(L"larkway.prom");
  platform::Error error;
  ASSERT_TRUE(ReplaceFileContents(path, Generation(0), error));

  constexpr int kGenerations = 200;
  std::atomic<bool> done{false};
  int failedWrites = 0, lastWritten = 0;
  std::thread writer([&] {
    for (int n = 1; n <= kGenerations; ++n) {
      platform::Error e;
      if (ReplaceFileContents(path, Generation(n), e)) lastWritten = n;
      else ++failedWrites;
    }
    done = true;
  });

  int reads = 0, wrong = 0, absent = 0, lastSeen = 0, backwards = 0;
  std::string bytes;
  while (!done || reads == 0) {
    int found = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder_)) {
      if (entry.path().extension() != ".prom") continue;
      ++found;
      EXPECT_EQ(entry.path().filename(), fs::path("larkway.prom"));
      if (!Read(platform::FromFsPath(entry.path()), bytes)) {
        ++absent;
        continue;
      }
      ++reads;
      const std::string head = "# HELP test_generation Generation.\n# TYPE test_generation gauge\ntest_generation ";
      int n = -1;
      if (bytes.starts_with(head)) n = std::atoi(bytes.c_str() + head.size());
      if (n < 0 || n > kGenerations || bytes != Generation(n)) {
        ++wrong;
        continue;
      }
      if (n < lastSeen) ++backwards;
      lastSeen = n;
    }
    if (found == 0) ++absent;
  }
  writer.join();

#ifdef _WIN32
  // Windows (without POSIX rename semantics) does not rename over a file that
  // is open, even to a reader that allows its deletion; this reader holds it
  // open nearly all the time, so a replacement may give up after its
  // attempts. Exporters open the file only once per scrape.
  EXPECT_LT(failedWrites, kGenerations / 2);
#else
  EXPECT_EQ(failedWrites, 0);
#endif
  EXPECT_EQ(wrong, 0) << "of " << reads << " reads";
  EXPECT_EQ(absent, 0) << "of " << reads << " reads";
  EXPECT_EQ(backwards, 0);
  ASSERT_TRUE(Read(path, bytes));
  EXPECT_EQ(bytes, Generation(lastWritten));
}

}  // namespace
}  // namespace larkway
