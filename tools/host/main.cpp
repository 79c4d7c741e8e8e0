// larkway-host: runs the library as a platform server does (loaded by path,
// driven through its exports) and checks deployment folders.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

#include "check_config.h"
#include "common/os.h"
#include "runs.h"
#include "session.h"
#include "status.h"

namespace {

// simulate and replay both register these options into the same SessionOptions, which works
// because only one subcommand is parsed per run.
void AddSessionOptions(CLI::App* command, larkway::tools::SessionOptions& s) {
  command->add_option("-l,--library", s.library,
                      "the library file to load (default: " + larkway::tools::LibraryFileName() +
                          " beside this program); its configuration is ../liblarkway_client.ini from there");
  command->add_option("--log-dir", s.logDir, "the library's log folder (sets LARKWAY_LOG_DIR)");
  // capture_default_str shows the field's starting value as the default in the help text.
  command->add_option("--wait-senders", s.waitSenders,
                      "seconds to wait for the library to start its senders before handing records over")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  command->add_option("--linger", s.linger,
                      "seconds given to the senders to write what is queued before the library is shut down")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace larkway::tools;
  CLI::App app{"larkway-host: loads the forwarder library by path, as a platform server does, and drives it."};
  // Exactly one subcommand must be given; the dispatch below relies on this, so check-config is
  // the case left at the end.
  app.require_subcommand(1);

  SessionOptions session;
  SimulateOptions simulate;
  auto* sim = app.add_subcommand("simulate", "hand over records of synthetic vehicles moving on plausible tracks");
  AddSessionOptions(sim, session);
  sim->add_option("-n,--vehicles", simulate.vehicles, "number of vehicles")->capture_default_str()
      ->check(CLI::Range(1, 1000000));
  sim->add_option("-i,--interval", simulate.interval, "seconds between two reports of one vehicle")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  // Has no shown default and no relation to --interval enforced here; how the two combine is up to
  // RunSimulate.
  sim->add_option("-r,--rate", simulate.rate, "records per second for the whole fleet (instead of --interval)")
      ->check(CLI::PositiveNumber);
  sim->add_option("-d,--duration", simulate.duration, "seconds to run")->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  sim->add_option("--alarm-share", simulate.alarmShare, "share of the records that are alarms (0 to 1)")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 1.0));
  sim->add_option("--port-share", simulate.portShare, "share of the records that are transparent-port data (0 to 1)")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 1.0));
  sim->add_option("--device-pattern", simulate.pattern,
                  "device ids: the last run of # becomes the zero-padded vehicle number (no #: the number is "
                  "appended)")
      ->capture_default_str();
  sim->add_option("--first", simulate.first, "number of the first vehicle")->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  // The delimiter lets one option take a comma-separated list, and the range check is applied to
  // each value in it.
  sim->add_option("--alarm-types", simulate.alarmTypes, "alarm types to pick from")->delimiter(',')
      ->check(CLI::Range(-32768, 32767))
      ->capture_default_str();
  // Unlike --alarm-types, these values get no range check here.
  sim->add_option("--data-types", simulate.dataTypes, "transparent data types to pick from")->delimiter(',')
      ->capture_default_str();
  sim->add_option("--center-lon", simulate.centerLongitude, "longitude of the area's centre")->capture_default_str()
      ->check(CLI::Range(-180.0, 180.0));
  sim->add_option("--center-lat", simulate.centerLatitude, "latitude of the area's centre")->capture_default_str()
      ->check(CLI::Range(-85.0, 85.0));
  sim->add_option("--radius-km", simulate.radiusKm, "radius of the area the vehicles drive in")->capture_default_str()
      ->check(CLI::PositiveNumber);
  sim->add_option("--seed", simulate.seed, "seed of the random tracks")->capture_default_str();
  sim->add_flag("--progress", simulate.progress, "draw the progress line also when standard error is not a terminal");

  ReplayOptions replay;
  auto* rep = app.add_subcommand("replay", "hand over the records of a JSON-lines file, in order");
  AddSessionOptions(rep, session);
  rep->add_option("file", replay.file, "the file: one JSON object per line (see the README)")->required();
  rep->add_flag("--pace", replay.pace, "keep the pace given by the records' \"at\" fields (seconds)");
  rep->add_option("--speed", replay.speed, "with --pace: 2 replays twice as fast")->capture_default_str()
      ->check(CLI::PositiveNumber);
  rep->add_flag("--progress", replay.progress, "draw the progress line also when standard error is not a terminal");

  CheckOptions check;
  bool noPlugins = false;
  bool listKeys = false;
  auto* chk = app.add_subcommand(
      "check-config",
      "read a deployment folder as the library would and show what it would do, without connecting anywhere");
  // Not marked required, because --list-keys must work without a folder; an empty folder is
  // rejected after parsing instead.
  chk->add_option("dir", check.folder,
                  "the deployment folder: liblarkway_client.ini and database.ini, the library in bin/ (or the "
                  "library's own folder)");
  chk->add_option("--library-dir", check.libraryDir, "the library's folder, when it is not DIR/bin");
  chk->add_flag("--no-plugins", noPlugins, "do not load packing plug-ins");
  chk->add_flag("--list-keys", listKeys, "list every key the library reads and exit");

  StatusOptions status;
  auto* sta = app.add_subcommand(
      "status", "show the library's metrics file as a table: one row per upstream server, then the library's figures");
  sta->add_option("file", status.file, "the metrics file the library writes (Prometheus text format)")->required();
  std::string watchSeconds;  // empty after a bare --watch
  // expected(0, 1) allows a bare --watch, which leaves watchSeconds empty; the number check
  // applies only when a value is given.
  auto* watch = sta->add_option("--watch", watchSeconds,
                                "refresh every SECONDS (default 2) until Ctrl-C, clearing the screen on a terminal")
                    ->expected(0, 1)
                    ->type_name("[SECONDS]")
                    ->check(CLI::PositiveNumber);
  sta->add_option("-n,--iterations", status.iterations, "with --watch: stop after N refreshes")
      ->check(CLI::PositiveNumber);

  // Returns from main on a parse error or a help request, so nothing below runs in those cases.
  CLI11_PARSE(app, argc, argv);
  // Installed only after parsing succeeded and before any command starts.
  InstallStopHandler();

  if (sim->parsed()) return RunSimulate(session, simulate);
  if (rep->parsed()) return RunReplay(session, replay);
  if (sta->parsed()) {
    // count() tells a bare --watch apart from no --watch, since both leave watchSeconds empty.
    status.watch = watch->count() > 0;
    // The interval is overwritten only when a value was given; otherwise status.interval keeps its
    // own default.
    if (!watchSeconds.empty()) status.interval = std::stod(watchSeconds);
    return RunStatus(status);
  }

  // --list-keys takes precedence over every other check-config option and needs no folder; each
  // line is printed as "where key".
  if (listKeys) {
    for (const auto& [where, key] : KnownKeys()) std::printf("%s %s\n", where.c_str(), key.c_str());
    return 0;
  }
  if (check.folder.empty()) {
    std::fprintf(stderr, "check-config: name the deployment folder\n");
    return 2;
  }
  // The flag is inverted here because loading plug-ins is the default.
  check.loadPlugins = !noPlugins;
  const CheckReport report = CheckDeployment(check);
  std::fputs(report.text.c_str(), stdout);
  if (report.failed) return 2;
  // Exit codes: 2 when the check failed, 1 when it only warned, 0 when there is nothing to report.
  return report.warnings.empty() ? 0 : 1;
}
