// larkway-sink: a stand-in upstream server. It listens on a TCP port, accepts
// the library's connections and shows what arrives: one command per line, the
// raw bytes, or the number of commands per second. It can answer at intervals
// (for servers configured with NeedHeartBeat) and stop reading to show how the
// library behaves when its server does not keep up.
#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "common/escape.h"
#include "common/os.h"

namespace larkway::tools {
namespace {

using Clock = std::chrono::steady_clock;

// A single-threaded loop that stands in for an upstream server. Sink::Run opens the listener,
// optionally publishes the port and opens the save and lines files. It then waits up to 100 ms at
// a time for readable sockets, accepts new connections, reads each ready one and cuts the bytes
// into commands at the end flag. The reading_ flag, changed by toggle requests and by the stall
// options, decides whether client sockets are watched at all, so a stalled sink leaves data
// unread. Closed connections are marked with an invalid socket and only erased by RemoveClosed
// after each pass, so indices into connections_ stay valid during it.
struct Options {
  std::string bind = "127.0.0.1";
  int port = 6610;
  std::string portFile;
  std::string endFlag = "#";
  bool raw = false;
  bool count = false;
  bool showConnection = false;
  std::string saveFile;
  std::string linesFile;
  bool exitWhenClosed = false;
  double answerEvery = 0;
  std::string answer = "OK\\r\\n";
  long long stallAfter = -1;
  double stallFor = 0;
  int receiveBuffer = 0;
  long long exitAfter = -1;
  double duration = 0;
};

// An invalid socket marks a closed connection that is still waiting to be erased.
struct Connection {
  platform::SocketHandle socket = platform::kInvalidSocket;
  int id = 0;
  std::string peer;
  std::string pending;  // bytes after the last end flag
  uint64_t bytes = 0;
  uint64_t commands = 0;
};

// Owns the listener, the connections and the output files, and runs the whole loop.
class Sink {
 public:
  // Escapes such as \r\n in the end flag are turned into bytes once, here.
  explicit Sink(Options options) : o_(std::move(options)), endFlag_(Unescape(o_.endFlag)) {}

  int Run() {
    std::string error;
    uint16_t port = 0;
    // With port 0 the system picks a free port, and ListenTcp reports the one actually bound in
    // `port`.
    listener_ = ListenTcp(o_.bind, static_cast<uint16_t>(o_.port), port, error);
    if (listener_ == platform::kInvalidSocket) {
      std::fprintf(stderr, "larkway-sink: cannot listen on %s:%d: %s\n", o_.bind.c_str(), o_.port, error.c_str());
      return 1;
    }
    std::fprintf(stderr, "larkway-sink: listening on %s:%u\n", o_.bind.c_str(), port);
    if (!o_.portFile.empty()) {
      // Written to a temporary name first, so a script that waits for the
      // file never reads half a number.
      const std::string temporary = o_.portFile + ".tmp";
      { std::ofstream(temporary, std::ios::trunc) << port << "\n"; }
      // std::rename does not replace an existing file on every platform, so the old file is
      // removed first.
      std::remove(o_.portFile.c_str());
      std::rename(temporary.c_str(), o_.portFile.c_str());
    }
    if (!o_.saveFile.empty()) {
      save_.open(o_.saveFile, std::ios::binary | std::ios::trunc);
      if (!save_) {
        std::fprintf(stderr, "larkway-sink: cannot write %s\n", o_.saveFile.c_str());
        return 1;
      }
    }
    if (!o_.linesFile.empty()) {
      lines_.open(o_.linesFile, std::ios::binary | std::ios::trunc);
      if (!lines_) {
        std::fprintf(stderr, "larkway-sink: cannot write %s\n", o_.linesFile.c_str());
        return 1;
      }
    }
    start_ = Clock::now();
    // The rate and answer timers start with the loop, not at the first connection.
    lastAnswer_ = lastCount_ = start_;
    const std::string answer = Unescape(o_.answer);

    while (!StopRequested()) {
      const auto now = Clock::now();
      // Exit checks run before each wait. --exit-when-closed needs nextId_ > 1, meaning at least
      // one connection was accepted.
      if (o_.duration > 0 && Seconds(now - start_) >= o_.duration) break;
      if (o_.exitAfter >= 0 && totalCommands_ >= static_cast<uint64_t>(o_.exitAfter)) break;
      if (o_.exitWhenClosed && nextId_ > 1 && connections_.empty()) break;
      UpdateReading(now);

      std::vector<platform::SocketHandle> sockets{listener_};
      // The listener is always watched; client sockets only while reading_, so new connections are
      // accepted even when stalled.
      std::vector<bool> watch{true};
      for (const Connection& c : connections_) {
        sockets.push_back(c.socket);
        watch.push_back(reading_);
      }
      std::vector<bool> readable;
      // The 100 ms timeout bounds how late the stop, duration, answer and count checks run.
      WaitReadable(sockets, watch, readable, 100);
      // readable[0] is the listener and readable[i] is connections_[i - 1]. A connection accepted
      // here is appended past the end of `readable`, so it is first read on the next pass.
      if (readable[0]) Accept();
      for (size_t i = 1; i < readable.size(); ++i)
        if (readable[i]) Read(connections_[i - 1]);
      // Erases connections closed during this pass, only after all reads are done.
      RemoveClosed();

      // The answer goes to every connection at once; a failed send closes that connection.
      if (o_.answerEvery > 0 && Seconds(Clock::now() - lastAnswer_) >= o_.answerEvery) {
        lastAnswer_ = Clock::now();
        for (Connection& c : connections_)
          if (!SendTcp(c.socket, answer.data(), static_cast<int>(answer.size()))) Close(c, "answer failed");
        RemoveClosed();
      }
      // Prints at most once per second; the final call after the loop flushes the last partial
      // period.
      if (o_.count) PrintCounts(false);
    }
    if (o_.count) PrintCounts(true);
    for (Connection& c : connections_) Close(c, "sink stopping");
    RemoveClosed();
    platform::SocketClose(listener_);
    const double elapsed = Seconds(Clock::now() - start_);
    std::fprintf(stderr, "larkway-sink: %d connection(s), %llu command(s), %llu byte(s) in %.1f s\n", nextId_ - 1,
                 static_cast<unsigned long long>(totalCommands_), static_cast<unsigned long long>(totalBytes_),
                 elapsed);
    return 0;
  }

 private:
  static double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

  void UpdateReading(Clock::time_point now) {
    // Each pending request flips reading_, so an even number leaves it as it was.
    for (int n = TakeToggleRequests(); n > 0; --n) {
      reading_ = !reading_;
      std::fprintf(stderr, "larkway-sink: reading %s\n", reading_ ? "resumed" : "stopped");
    }
    // The stall happens once per run: stalled_ is never cleared.
    if (!stalled_ && o_.stallAfter >= 0 && totalCommands_ >= static_cast<uint64_t>(o_.stallAfter)) {
      stalled_ = true;
      stallStart_ = now;
      reading_ = false;
      if (o_.stallFor > 0) {
        std::fprintf(stderr, "larkway-sink: %llu command(s) received; not reading for %.1f s\n",
                     static_cast<unsigned long long>(totalCommands_), o_.stallFor);
      } else {
        std::fprintf(stderr, "larkway-sink: %llu command(s) received; not reading any more\n",
                     static_cast<unsigned long long>(totalCommands_));
      }
    }
    // With --stall-for 0 reading never resumes on its own; only toggle requests turn it back on.
    if (stalled_ && !stallOver_ && o_.stallFor > 0 && Seconds(now - stallStart_) >= o_.stallFor) {
      stallOver_ = true;
      reading_ = true;
      std::fprintf(stderr, "larkway-sink: reading resumed\n");
    }
  }

  void Accept() {
    Connection c;
    c.socket = AcceptTcp(listener_, c.peer);
    if (c.socket == platform::kInvalidSocket) return;
    // The buffer size is set as each connection is accepted.
    if (o_.receiveBuffer > 0) SetReceiveBuffer(c.socket, o_.receiveBuffer);
    c.id = nextId_++;
    std::fprintf(stderr, "larkway-sink: connection %d from %s\n", c.id, c.peer.c_str());
    connections_.push_back(std::move(c));
  }

  void Read(Connection& c) {
    char buffer[65536];
    platform::Error error;
    // Reads at most 64 KiB per wake; anything more is read on a later pass.
    const int n = platform::SocketReceive(c.socket, buffer, sizeof(buffer), error);
    if (n < 0 && error.wouldBlock) return;  // nothing after all; read at the next wake
    // 0 means the peer closed the connection in an orderly way; any other failure counts as a
    // receive error.
    if (n <= 0) {
      Close(c, n == 0 ? "closed by the peer" : "receive failed");
      return;
    }
    const std::string_view data(buffer, static_cast<size_t>(n));
    c.bytes += data.size();
    totalBytes_ += data.size();
    secondBytes_ += data.size();
    if (save_) {
      save_.write(data.data(), static_cast<std::streamsize>(data.size()));
      save_.flush();
    }
    // Raw output is written here, before splitting; with --count nothing goes to standard output.
    if (o_.raw && !o_.count) {
      std::fwrite(data.data(), 1, data.size(), stdout);
      std::fflush(stdout);
    }
    Split(c, data);
  }

  // Cuts the stream after every end flag; each piece is one command.
  void Split(Connection& c, std::string_view data) {
    // Commands are formatted when they go to standard output or to the lines file.
    const bool print = (!o_.raw && !o_.count) || lines_.is_open();
    // With no end flag, chunks are printed as they arrived and are not counted as commands.
    if (endFlag_.empty()) {
      // No end flag: every chunk as it arrived.
      if (print) PrintLine(c, data);
      return;
    }
    // With end flag "#" and pending "AB#CD#E", the loop emits "AB#" and "CD#" (the flag included),
    // then keeps "E" for the next read.
    c.pending.append(data);
    size_t start = 0;
    for (;;) {
      const size_t pos = c.pending.find(endFlag_, start);
      if (pos == std::string::npos) break;
      const size_t end = pos + endFlag_.size();
      ++c.commands;
      ++totalCommands_;
      ++secondCommands_;
      if (print) PrintLine(c, std::string_view(c.pending).substr(start, end - start));
      start = end;
    }
    // The consumed prefix is erased once, after the loop, instead of once per command.
    c.pending.erase(0, start);
    if (print) {
      std::fflush(stdout);
      lines_.flush();
    }
  }

  void PrintLine(const Connection& c, std::string_view command) {
    // The connection number leads only with --show-connection; the command is escaped so control
    // bytes stay on one line.
    std::string text = o_.showConnection ? "[" + std::to_string(c.id) + "] " : std::string();
    text += Escape(command);
    text += '\n';
    if (!o_.raw && !o_.count) std::fwrite(text.data(), 1, text.size(), stdout);
    if (lines_.is_open()) lines_.write(text.data(), static_cast<std::streamsize>(text.size()));
  }

  // Rates are counts since lastCount_ divided by the seconds elapsed: 500 commands in 1.25 s print
  // as 400 commands/s.
  void PrintCounts(bool final) {
    const auto now = Clock::now();
    const double elapsed = Seconds(now - lastCount_);
    if (!final && elapsed < 1.0) return;
    // A final call prints only if something arrived since the last line; a periodic call prints
    // even zeros.
    if (elapsed > 0 && (secondCommands_ > 0 || secondBytes_ > 0 || !final)) {
      const std::time_t wall = std::time(nullptr);
      char stamp[16] = "";
      // If localtime fails, the stamp stays empty.
      if (const std::tm* t = std::localtime(&wall)) std::strftime(stamp, sizeof(stamp), "%H:%M:%S", t);
      std::printf("%s  %8.0f commands/s  %10.0f bytes/s  total %llu commands, %zu connection(s)%s\n", stamp,
                  secondCommands_ / elapsed, secondBytes_ / elapsed, static_cast<unsigned long long>(totalCommands_),
                  connections_.size(), reading_ ? "" : ", not reading");
      std::fflush(stdout);
    }
    secondCommands_ = 0;
    secondBytes_ = 0;
    lastCount_ = now;
  }

  // Calling it again on a closed connection does nothing. It leaves the entry in connections_
  // until RemoveClosed, and reports the bytes left after the last end flag.
  void Close(Connection& c, const char* why) {
    if (c.socket == platform::kInvalidSocket) return;
    platform::SocketClose(c.socket);
    c.socket = platform::kInvalidSocket;
    std::string rest;
    if (!c.pending.empty()) rest = ", " + std::to_string(c.pending.size()) + " byte(s) after the last end flag";
    std::fprintf(stderr, "larkway-sink: connection %d %s (%llu command(s), %llu byte(s)%s)\n", c.id, why,
                 static_cast<unsigned long long>(c.commands), static_cast<unsigned long long>(c.bytes),
                 rest.c_str());
  }

  void RemoveClosed() {
    // Erases every connection marked closed, keeping the others in order.
    std::erase_if(connections_, [](const Connection& c) { return c.socket == platform::kInvalidSocket; });
  }

  Options o_;
  std::string endFlag_;
  platform::SocketHandle listener_ = platform::kInvalidSocket;
  std::vector<Connection> connections_;
  std::ofstream save_;
  std::ofstream lines_;
  // Starts at 1, so nextId_ - 1 is the number of connections accepted.
  int nextId_ = 1;
  bool reading_ = true;
  bool stalled_ = false;
  bool stallOver_ = false;
  Clock::time_point start_, lastAnswer_, lastCount_, stallStart_;
  uint64_t totalCommands_ = 0;
  uint64_t totalBytes_ = 0;
  uint64_t secondCommands_ = 0;
  uint64_t secondBytes_ = 0;
};

}  // namespace
}  // namespace larkway::tools

// Parses the options, installs the stop handler and switches standard output to binary so that raw
// bytes pass unchanged, then runs the sink. CLI11_PARSE returns from main on bad options or
// --help.
int main(int argc, char** argv) {
  using larkway::tools::Options;
  Options o;
  CLI::App app{
      "larkway-sink: a stand-in upstream server. Listens for the library's connections and prints every command "
      "it receives on a line of its own (a carriage return shows as \\r), or counts them."};
  app.add_option("-p,--port", o.port, "TCP port to listen on; 0 picks a free one")->capture_default_str()
      ->check(CLI::Range(0, 65535));
  app.add_option("--bind", o.bind, "IPv4 address to listen on")->capture_default_str();
  app.add_option("--port-file", o.portFile, "write the port actually used to this file");
  app.add_option("--end-flag", o.endFlag,
                 "text that ends a command (StatusCmdEndFlag; \\r, \\n, \\xHH allowed); empty: print data as it "
                 "arrives")
      ->capture_default_str();
  auto* raw = app.add_flag("--raw", o.raw, "write the received bytes to standard output unchanged");
  // --count and --raw are mutually exclusive.
  app.add_flag("-c,--count", o.count, "print commands and bytes per second instead of the commands")->excludes(raw);
  app.add_flag("--show-connection", o.showConnection, "lead each command with its connection's number");
  app.add_option("--save", o.saveFile, "also write every received byte, unchanged, to this file");
  app.add_option("--lines", o.linesFile, "also write the commands, one per line as printed, to this file");
  app.add_option("--answer-every", o.answerEvery,
                 "send the answer text on every connection every SECONDS (keeps NeedHeartBeat servers connected)")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--answer", o.answer, "the answer text (\\r, \\n, \\xHH allowed)")->capture_default_str();
  app.add_option("--stall-after", o.stallAfter,
                 "stop reading after this many commands (the library's writes then back up)");
  app.add_option("--stall-for", o.stallFor, "with --stall-after: resume reading after SECONDS (0: never)")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--receive-buffer", o.receiveBuffer, "receive buffer size of each connection, in bytes")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--exit-after", o.exitAfter, "exit after this many commands");
  app.add_flag("--exit-when-closed", o.exitWhenClosed,
               "exit once every connection has closed (after the first one was made)");
  app.add_option("-d,--duration", o.duration, "exit after SECONDS (0: run until interrupted)")
      ->check(CLI::NonNegativeNumber);
  app.footer(
      "Ctrl-C (or SIGTERM) ends the sink with a summary. On Linux and other POSIX systems SIGUSR1 stops reading, "
      "and the next SIGUSR1 resumes it.");
  // The stop handler is installed only after parsing succeeds.
  CLI11_PARSE(app, argc, argv);
  larkway::tools::InstallStopHandler();
  larkway::tools::SetBinaryStdout();
  return larkway::tools::Sink(o).Run();
}
