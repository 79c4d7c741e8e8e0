// Formatting: ns per status command (template form and comma form) and per
// alarm command, as the sender builds them, against the fastest plain
// formatting of the same bytes: literal pieces and std::to_chars written into
// the same reused output text. The program first checks that both give the
// same bytes.
#include <charconv>
#include <cstring>
#include <string>

#include "bench_support.h"
#include "config/server_settings.h"
#include "format/port_alarm_command.h"
#include "format/status_command.h"
#include "sender/command_builder.h"
#include "gbench_compare.h"
#include "library_host.h"

namespace larkway::bench {
namespace {

// The library's template for the status command; BaselineTemplate reproduces its output field by
// field, starting with the literal "pos" and the V01 set in TemplateSettings.
const char kTemplate[] =
    "pos,venderid,devid,devname,datetime,gpsvalid,longitude,latitude,speed,angle,altitude,mileage,fuel,acc,history,"
    "satellite,signal";

ServerSettings CommaSettings() {
  ServerSettings s;
  s.SendAlarm = true;
  return s;
}

ServerSettings TemplateSettings() {
  ServerSettings s;
  s.StatusCmdFormat = kTemplate;
  s.customFormat = true;
  s.formatHasDevName = true;
  s.VenderID = "V01";
  return s;
}

// Zeroed first so the bytes of item.record past the record, and any padding, are the same in every
// copy; the baselines read the record back with memcpy.
QueueItem StatusItem() {
  QueueItem item;
  std::memset(&item, 0, sizeof(item));
  VehicleStatusRecord r = larkway::testing::MakeStatus("BENCH01");
  // One negative and one positive sensor value, so both signs pass through the /10.0 formatting.
  r.status.sensorValues[0] = -125;
  r.status.sensorValues[1] = 33;
  item.kind = QUEUE_ITEM_STATUS;
  std::memcpy(item.deviceId, r.deviceId, sizeof(item.deviceId));
  std::memcpy(item.record, &r, sizeof(r));
  return item;
}

QueueItem AlarmItem() {
  QueueItem item;
  std::memset(&item, 0, sizeof(item));
  VehicleAlarmRecord r = larkway::testing::MakeAlarm("BENCH01", 5, "overspeed on the ring road");
  // A negative parameter makes the baseline's integer output cover a sign.
  r.alarmInfo = 2;
  r.alarmParams[0] = 120;
  r.alarmParams[1] = -1;
  item.kind = QUEUE_ITEM_ALARM;
  std::memcpy(item.deviceId, r.deviceId, sizeof(item.deviceId));
  std::memcpy(item.record, &r, sizeof(r));
  return item;
}

// ---- baselines: the same bytes by hand -------------------------------------------

struct Writer {
  // Appends into a caller's buffer with no bounds check, so the callers' 512- and 1024-byte
  // buffers must hold a whole command; p always points just past the last byte written.
  char* p;
  void Lit(const char* s, size_t n) {
    std::memcpy(p, s, n);
    p += n;
  }
  // For string literals: N - 1 leaves out the terminating NUL.
  template <size_t N>
  void Lit(const char (&s)[N]) {
    Lit(s, N - 1);
  }
  void Ch(char c) { *p++ = c; }
  // The 24-byte window fits any 64-bit integer with its sign.
  template <typename T>
  void Int(T v) {
    p = std::to_chars(p, p + 24, v).ptr;
  }
  void Fixed(double v, int precision) { p = std::to_chars(p, p + 64, v, std::chars_format::fixed, precision).ptr; }
  // Six significant digits in general format, so 12.5 prints as "12.5" and 3.0 as "3".
  void General(double v) { p = std::to_chars(p, p + 32, v, std::chars_format::general, 6).ptr; }
  // Exactly two digits with a leading zero, e.g. 7 gives "07"; v must be below 100.
  void Two(unsigned v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
    p += 2;
  }
  // Four digits as two pairs: 2024 gives "20" and "24".
  void Year(unsigned y) {
    Two(y / 100);
    Two(y % 100);
  }
  void Text(const char* s) { Lit(s, std::strlen(s)); }
};

void CommaBody(Writer& w, const char* deviceId, const StatusBlock& s, int code) {
  // gpsTime packs six fields: 6 bits from bit 0, then 4, 5, 5, 6 and 6 bits, each printed as two
  // digits, the first as 2000 plus its value, e.g. 24 prints 2024.
  const uint32_t t = s.gpsTime;
  w.Text(deviceId);
  w.Ch(',');
  w.Year(2000 + (t & 0x3F));
  w.Two((t >> 6) & 0x0F);
  w.Two((t >> 10) & 0x1F);
  w.Two((t >> 15) & 0x1F);
  w.Two((t >> 20) & 0x3F);
  w.Two((t >> 26) & 0x3F);
  w.Ch(',');
  w.Fixed(s.longitude / 1000000.0, 6);
  w.Ch(',');
  w.Fixed(s.latitude / 1000000.0, 6);
  w.Ch(',');
  // The low 14 bits of speedFuel scaled by 1/10; its upper bits, scaled by 1/100, follow the
  // status flags.
  w.General((s.speedFuel & 0x3FFF) / 10.0);
  w.Ch(',');
  w.Int(s.directionWord & 0x1FF);
  w.Ch(',');
  w.Int(s.altitude);
  // A fixed -1 field, then `code`: 2 for status commands, 3 for alarms.
  w.Lit(",-1,");
  w.Int(code);
  w.Ch(',');
  w.Int(s.mileage);
  w.Ch(',');
  w.Int(s.statusFlags);
  w.Ch(',');
  w.General((s.speedFuel >> 14) / 100.0);
  // The four sensor values scaled by 1/10, then a fixed trailing 0.
  for (int i = 0; i < 4; ++i) {
    w.Ch(',');
    w.General(s.sensorValues[i] / 10.0);
  }
  w.Lit(",0");
}

void BaselineComma(std::string& out, const QueueItem& item) {
  VehicleStatusRecord r;
  std::memcpy(&r, item.record, sizeof(r));
  char buffer[512];
  Writer w{buffer};
  CommaBody(w, item.deviceId, r.status, 2);
  w.Ch('#');
  out.append(buffer, static_cast<size_t>(w.p - buffer));
}

void BaselineTemplate(std::string& out, const QueueItem& item) {
  VehicleStatusRecord r;
  std::memcpy(&r, item.record, sizeof(r));
  const StatusBlock& s = r.status;
  const uint32_t t = s.gpsTime;
  char buffer[512];
  Writer w{buffer};
  // The literals the template resolves to: "pos", V01, the device id, then a single space in the
  // devname position.
  w.Lit("pos,V01,");
  w.Text(item.deviceId);
  w.Lit(", ,");
  w.Year(2000 + (t & 0x3F));
  w.Ch('/');
  w.Two((t >> 6) & 0x0F);
  w.Ch('/');
  w.Two((t >> 10) & 0x1F);
  w.Ch(' ');
  w.Two((t >> 15) & 0x1F);
  w.Ch(':');
  w.Two((t >> 20) & 0x3F);
  w.Ch(':');
  w.Two((t >> 26) & 0x3F);
  w.Ch(',');
  // 'A' only when flag bit 0 is set, both coordinates are non-zero and bit 18 of statusFlags2 is
  // clear; otherwise 'V'.
  const bool valid = (s.statusFlags & 1) && s.longitude != 0 && s.latitude != 0 && !(s.statusFlags2 & (1u << 18));
  w.Ch(valid ? 'A' : 'V');
  w.Ch(',');
  w.Fixed(s.longitude / 1000000.0, 6);
  w.Ch(',');
  w.Fixed(s.latitude / 1000000.0, 6);
  w.Ch(',');
  w.Fixed((s.speedFuel & 0x3FFF) / 10.0, 1);
  w.Ch(',');
  w.Fixed(static_cast<double>(s.directionWord & 0x1FF), 1);
  w.Ch(',');
  w.Int(s.altitude);
  w.Ch(',');
  // Mileage divided by 1000 with one decimal, unlike the comma form's raw integer.
  w.Fixed(s.mileage / 1000.0, 1);
  w.Ch(',');
  w.Fixed((s.speedFuel >> 14) / 100.0, 1);
  w.Ch(',');
  // Bit 1 set prints '0' and clear prints '1'; bit 15 prints as it is.
  w.Ch((s.statusFlags & 2) ? '0' : '1');
  w.Ch(',');
  w.Ch((s.statusFlags & 0x8000) ? '1' : '0');
  // The last two template fields are written as 0 and the command ends with '#'.
  w.Lit(",0,0#");
  out.append(buffer, static_cast<size_t>(w.p - buffer));
}

void BaselineAlarm(std::string& out, const QueueItem& item) {
  VehicleAlarmRecord a;
  std::memcpy(&a, item.record, sizeof(a));
  char buffer[1024];
  Writer w{buffer};
  CommaBody(w, item.deviceId, a.status, 3);
  w.Lit(",+,");
  // Type 113 is widened with the info value: info 2 prints 11302; other types print unchanged.
  w.Int(a.alarmType == 113 ? 11300 + a.alarmInfo : a.alarmType);
  w.Ch(',');
  w.Int(a.alarmInfo);
  w.Ch(',');
  for (int i = 0; i < 4; ++i) {
    w.Int(a.alarmParams[i]);
    w.Ch(',');
  }
  // alarmText must end with a NUL inside the record.
  w.Text(a.alarmText);
  w.Lit(",Reserve1,Reserve2#");
  out.append(buffer, static_cast<size_t>(w.p - buffer));
}

// ---- the library's builders ------------------------------------------------------------

void LibraryComma(std::string& out, QueueItem& item) {
  // Function-local statics build each settings object once, outside the timed loop.
  static const ServerSettings s = CommaSettings();
  BuildStatusCommand(s, nullptr, nullptr, out, item);
}
void LibraryTemplate(std::string& out, QueueItem& item) {
  static const ServerSettings s = TemplateSettings();
  BuildStatusCommand(s, nullptr, nullptr, out, item);
}
void LibraryAlarm(std::string& out, QueueItem& item) {
  static const ServerSettings s = CommaSettings();
  BuildAlarmCommand(s, nullptr, out, item);
}

// Times one builder on one item made before the loop; the same mutable item goes to every call, as
// the builders take it by non-const reference. Clearing a reserved string keeps its capacity, so
// no iteration allocates for the output.
template <void (*F)(std::string&, QueueItem&)>
void Library(benchmark::State& state, QueueItem (*make)()) {
  QueueItem item = make();
  std::string out;
  out.reserve(4096);
  for (auto _ : state) {
    out.clear();
    F(out, item);
    benchmark::DoNotOptimize(out.data());
  }
}

// Like Library but with a const item, as the baselines only read it.
template <void (*F)(std::string&, const QueueItem&)>
void Baseline(benchmark::State& state, QueueItem (*make)()) {
  const QueueItem item = make();
  std::string out;
  out.reserve(4096);
  for (auto _ : state) {
    out.clear();
    F(out, item);
    benchmark::DoNotOptimize(out.data());
  }
}

// Each library case and its baseline share a name after the lib/ or base/ prefix, which main uses
// to look up both medians.
void Register() {
  benchmark::RegisterBenchmark("lib/status_template", Library<LibraryTemplate>, &StatusItem);
  benchmark::RegisterBenchmark("base/status_template", Baseline<BaselineTemplate>, &StatusItem);
  benchmark::RegisterBenchmark("lib/status_comma", Library<LibraryComma>, &StatusItem);
  benchmark::RegisterBenchmark("base/status_comma", Baseline<BaselineComma>, &StatusItem);
  benchmark::RegisterBenchmark("lib/alarm", Library<LibraryAlarm>, &AlarmItem);
  benchmark::RegisterBenchmark("base/alarm", Baseline<BaselineAlarm>, &AlarmItem);
}

// Two separate items from the same maker, so nothing the library does to its item changes the
// baseline's input; both outputs are printed when they differ.
template <void (*L)(std::string&, QueueItem&), void (*B)(std::string&, const QueueItem&)>
bool Same(const char* what, QueueItem (*make)()) {
  QueueItem a = make();
  const QueueItem b = make();
  std::string lib, base;
  L(lib, a);
  B(base, b);
  if (lib == base) {
    std::fprintf(Out(), "same bytes, %s: %s\n", what, lib.c_str());
    return true;
  }
  std::fprintf(Out(), "DIFFERENT BYTES, %s:\n  library:  %s\n  baseline: %s\n", what, lib.c_str(), base.c_str());
  return false;
}

}  // namespace
}  // namespace larkway::bench

int main(int argc, char** argv) {
  using namespace larkway::bench;
  SeparateLibraryOutput();
  std::fprintf(Out(), "== 2. formatting (ns per command, median of repetitions)\n");
  // Same(...) is evaluated before && same, so all three checks run and print even after one fails;
  // any difference ends the program with 1 before timing.
  bool same = Same<LibraryTemplate, BaselineTemplate>("status template", &StatusItem);
  same = Same<LibraryComma, BaselineComma>("status comma", &StatusItem) && same;
  same = Same<LibraryAlarm, BaselineAlarm>("alarm", &AlarmItem) && same;
  if (!same) return 1;
  Register();
  // Gathers the median time of each case, keyed by name and thread count, 1 here.
  MedianCollector collector;
  RunGoogleBenchmarks(argc, argv, collector);
  PrintHeader();
  const struct {
    const char* figure;
    const char* name;
  } rows[] = {{"format status command, template form", "status_template"},
              {"format status command, comma form", "status_comma"},
              {"format alarm command", "alarm"}};
  for (const auto& r : rows) {
    Row row;
    row.figure = r.figure;
    row.value = collector.Median(std::string("lib/") + r.name);
    row.unit = "ns/cmd";
    row.baselineName = "std::to_chars, same bytes";
    row.baseline = collector.Median(std::string("base/") + r.name);
    // Lower is better with target 2.0: met when the library takes at most twice the baseline's ns
    // per command, e.g. 180 ns against 100 ns gives 1.800x, met.
    row.targetRatio = 2.0;
    row.higherIsBetter = false;
    PrintRow(row);
  }
  return 0;
}
