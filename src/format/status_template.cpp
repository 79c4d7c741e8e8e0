// The template form of a status command: StatusCmdFormat with its
// placeholder words replaced.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "format/number_text.h"
#include "format/status_command.h"
#include "format/status_fields.h"

namespace larkway {

namespace {

using namespace status_fields;

// The placeholder words in the order in which they are replaced.
enum TemplateKey : int {
  kKeyDevName,
  kKeyVenderId,
  kKeyDevId,
  kKeyDateTime,
  kKeyGpsValid,
  kKeyAcc,
  kKeyHistory,
  kKeyLongitude,
  kKeyLatitude,
  kKeySpeed,
  kKeyAngle,
  kKeyAltitude,
  kKeySatellite,
  kKeySignal,
  kKeyMileage,
  kKeyFuel,
  kTemplateKeyCount
};

constexpr std::string_view kTemplateKeys[kTemplateKeyCount] = {
    "devname", "venderid", "devid",  "datetime",  "gpsvalid", "acc",     "history", "longitude",
    "latitude", "speed",   "angle",  "altitude",  "satellite", "signal", "mileage", "fuel"};

// The first three words take texts from outside (device name, vender id,
// device id); every other value is made from the status block.
constexpr int kLastOutsideKey = kKeyDevId;

// Room for any value made from the status block: they come from 32-bit fields
// scaled down, the longest is 19 bytes (the display time), the longest number
// 12 ("-2147.483648").
constexpr size_t kValueRoom = 32;

// Writes "%.<precision>f" into room of kValueRoom bytes.
char* PutFixed(char* p, double value, int precision) {
  if (char* end = WriteFixed(p, p + kValueRoom, value, precision)) return end;
  // Not reachable with the values above; cut like snprintf would.
  const int n = std::snprintf(p, kValueRoom, "%.*f", precision, value);
  return p + (n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), kValueRoom - 1));
}

char* PutText(char* p, std::string_view text) {
  std::memcpy(p, text.data(), text.size());
  return p + text.size();
}

// What the words are replaced by.
struct TemplateInput {
  const CommandSettings& settings;
  std::string_view deviceId;
  std::string_view deviceName;
  const StatusBlock& status;

  std::string_view OutsideValue(int key) const {
    switch (key) {
      case kKeyDevName: return deviceName;
      case kKeyVenderId: return settings.VenderID;
      default: return deviceId;
    }
  }

  // Writes the value of a word made from the status block into room of
  // kValueRoom bytes and returns its end.
  char* PutStatusValue(int key, char* p) const {
    const StatusBlock& s = status;
    const int32_t unit = settings.SpeedUnit;
    switch (key) {
      case kKeyDateTime: return WriteTimeDisplay(p, s.gpsTime);
      case kKeyGpsValid: {
        const bool valid = (s.statusFlags & kLocated) != 0 && s.longitude != 0 && s.latitude != 0 &&
                           (s.statusFlags2 & kPositionInvalid) == 0;
        *p = valid ? 'A' : 'V';
        return p + 1;
      }
      case kKeyAcc:  // ignition on prints 0
        *p = (s.statusFlags & kAccOn) ? '0' : '1';
        return p + 1;
      case kKeyHistory:
        *p = (s.statusFlags & kHistory) ? '1' : '0';
        return p + 1;
      case kKeyLongitude: return PutFixed(p, s.longitude / 1000000.0, 6);
      case kKeyLatitude: return PutFixed(p, s.latitude / 1000000.0, 6);
      case kKeySpeed: return PutFixed(p, ConvertBySpeedUnit(SpeedTenths(s) / 10.0, unit), 1);
      case kKeyAngle: return PutFixed(p, static_cast<double>(Direction(s)), 1);
      case kKeyAltitude: return std::to_chars(p, p + kValueRoom, s.altitude).ptr;
      case kKeySatellite:
      case kKeySignal:
        *p = '0';
        return p + 1;
      case kKeyMileage: return PutFixed(p, ConvertBySpeedUnit(s.mileage / 1000.0, unit), 1);
      case kKeyFuel:
        if (settings.RawFuel) return std::to_chars(p, p + kValueRoom, Fuel(s)).ptr;
        return PutFixed(p, Fuel(s) / 100.0, 1);
      default: return p;
    }
  }
};

bool IsWordByte(char c) { return c >= 'a' && c <= 'z'; }

// True when no occurrence of any word can ever include a byte of `value`,
// whatever text surrounds it: the words are made of a-z only, so such an
// occurrence lies within a run of a-z bytes of the value, and may reach
// beyond the value only where the run touches the value's start or end.
// Such a value, when not empty, is a fixed separator in the text: inserting
// it neither creates a match for a later word nor joins the text on its two
// sides. Every value made from the status block is one.
bool IsSeparator(std::string_view value) {
  if (value.empty()) return false;
  size_t b = 0;
  while (b < value.size()) {
    if (!IsWordByte(value[b])) {
      ++b;
      continue;
    }
    size_t e = b;
    while (e < value.size() && IsWordByte(value[e])) ++e;
    const std::string_view run = value.substr(b, e - b);
    const bool openLeft = b == 0;
    const bool openRight = e == value.size();
    for (std::string_view word : kTemplateKeys) {
      if (run.find(word) != std::string_view::npos) return false;
      if (openLeft && openRight && word.find(run) != std::string_view::npos) return false;
      const size_t most = std::min(run.size(), word.size() - 1);
      for (size_t n = 1; n <= most; ++n) {
        // A word that starts before the value and ends inside the run, or
        // starts inside the run and ends after the value.
        if (openLeft && word.substr(word.size() - n) == run.substr(0, n)) return false;
        if (openRight && word.substr(0, n) == run.substr(run.size() - n)) return false;
      }
    }
    b = e;
  }
  return true;
}

// The outcome of the word-by-word replacement of one template, worked out
// once for the case where every inserted value is a separator: the template
// is then cut into literal runs and word occurrences, whatever the values are.
struct TemplatePlan {
  struct Piece {
    uint32_t literalStart;
    uint32_t literalLength;
    int key;  // the word after the literal run, or -1 after the last run
  };
  std::string source;
  std::vector<Piece> pieces;
  size_t literalBytes = 0;
  size_t statusValueCount = 0;          // occurrences of words made from the status block
  size_t outsideCount[kLastOutsideKey + 1] = {};
  bool built = false;

  void Build(const std::string& format) {
    source = format;
    pieces.clear();
    literalBytes = 0;
    statusValueCount = 0;
    for (size_t& n : outsideCount) n = 0;
    built = true;
    // owner[i]: the word whose occurrence covers byte i, -1 if none. Bytes
    // taken by an earlier word stand for its value, a separator that no later
    // word can match, so a later occurrence must avoid them; the search for
    // the same word goes on after each occurrence, as in ReplaceAll.
    std::vector<signed char> owner(format.size(), -1);
    std::vector<std::pair<size_t, int>> matches;
    for (int key = 0; key < kTemplateKeyCount; ++key) {
      const std::string_view word = kTemplateKeys[key];
      size_t pos = 0;
      while ((pos = format.find(word, pos)) != std::string::npos) {
        bool free = true;
        for (size_t i = pos; i < pos + word.size(); ++i) {
          if (owner[i] >= 0) {
            free = false;
            break;
          }
        }
        if (!free) {
          ++pos;
          continue;
        }
        for (size_t i = pos; i < pos + word.size(); ++i) owner[i] = static_cast<signed char>(key);
        matches.emplace_back(pos, key);
        pos += word.size();
      }
    }
    std::sort(matches.begin(), matches.end());
    size_t literal = 0;
    for (const auto& [pos, key] : matches) {
      pieces.push_back({static_cast<uint32_t>(literal), static_cast<uint32_t>(pos - literal), key});
      literalBytes += pos - literal;
      if (key <= kLastOutsideKey) {
        ++outsideCount[key];
      } else {
        ++statusValueCount;
      }
      literal = pos + kTemplateKeys[key].size();
    }
    pieces.push_back({static_cast<uint32_t>(literal), static_cast<uint32_t>(format.size() - literal), -1});
    literalBytes += format.size() - literal;
  }
};

// Each sender formats on its own thread with its own template; one plan per
// thread is enough and needs no lock.
const TemplatePlan& PlanFor(const std::string& format) {
  thread_local TemplatePlan plan;
  if (!plan.built || plan.source != format) plan.Build(format);
  return plan;
}

// The general case, for outside texts that could hold or form a word, or are
// empty: each word replaced in turn by ReplaceAll.
void ReplaceWordByWord(const TemplateInput& input, std::string& out) {
  std::string text = input.settings.StatusCmdFormat;
  for (int key = 0; key < kTemplateKeyCount; ++key) {
    if (text.find(kTemplateKeys[key]) == std::string::npos) continue;
    if (key <= kLastOutsideKey) {
      ReplaceAll(text, kTemplateKeys[key], input.OutsideValue(key));
    } else {
      char value[kValueRoom];
      ReplaceAll(text, kTemplateKeys[key], std::string_view(value, input.PutStatusValue(key, value) - value));
    }
  }
  out += text;
}

}  // namespace

bool FormatStatusTemplate(const CommandSettings& settings, std::string& out, std::string_view deviceId,
                          std::string_view deviceName, const StatusBlock& status) {
  // The words are replaced one after the other, in the order of
  // kTemplateKeys; a value inserted early is searched by every later word.
  const TemplateInput input{settings, deviceId, deviceName, status};
  const TemplatePlan& plan = PlanFor(settings.StatusCmdFormat);

  size_t room = plan.literalBytes + plan.statusValueCount * kValueRoom;
  for (int key = 0; key <= kLastOutsideKey; ++key) {
    if (plan.outsideCount[key] == 0) continue;
    const std::string_view value = input.OutsideValue(key);
    if (!IsSeparator(value)) {
      ReplaceWordByWord(input, out);
      return true;
    }
    room += plan.outsideCount[key] * value.size();
  }

  // Every inserted value is a separator: follow the plan, writing straight into
  // the output, then drop the unused room.
  const size_t start = out.size();
  out.resize(start + room);
  char* const base = out.data() + start;
  char* p = base;
  const char* source = plan.source.data();
  for (const TemplatePlan::Piece& piece : plan.pieces) {
    p = PutText(p, std::string_view(source + piece.literalStart, piece.literalLength));
    if (piece.key < 0) break;
    p = piece.key <= kLastOutsideKey ? PutText(p, input.OutsideValue(piece.key)) : input.PutStatusValue(piece.key, p);
  }
  out.resize(start + static_cast<size_t>(p - base));
  return true;
}

}  // namespace larkway
