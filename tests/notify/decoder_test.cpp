/*
 * Drives the notification decoder through DecodeBuffer and the two handlers, using byte messages
 * built by the support builders, and checks what reaches the capture queue and the console. Each
 * test's fixture owns a CaptureQueue plus a mutable copy of its road, so a test can change the
 * switch or the sink for itself alone. Decode builds a buffer, decodes it and drains the queue, so
 * each check sees only that buffer's items. The position tests trace how report fields and
 * additional items are packed into the status record's words. The other tests cover dropped kinds,
 * the switch, a missing sink and malformed lengths, and require that the walk ends without a
 * fault.
 */
#include "notify/notification_decoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "console_capture.h"
#include "notify_test_support.h"

namespace larkway {
namespace {

using namespace notify_test;

// Packed time as the decoder writes it: year minus 2000 in bits 0–5 (20), month from bit 6, day
// from bit 10, hour from 15, minute from 20, second from 26. The third and last entries of the
// time array are not packed.
constexpr uint32_t kTime2020 = 20u | 5u << 6 | 17u << 10 | 13u << 15 | 45u << 20 | 59u << 26;

// The id field need not hold a NUL, so strnlen caps the read at its 32 bytes.
std::string IdOf(const QueueItem& item) { return std::string(item.deviceId, strnlen(item.deviceId, 32)); }

// Used to check that the bytes after the id, and the sensor values the decoder never fills, stay
// zero.
bool AllZero(const void* p, size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i] != 0) return false;
  return true;
}

class DecoderTest : public ::testing::Test {
 protected:
  // Decodes one buffer holding `bytes`; returns what was queued.
  std::vector<QueueItem> Decode(const std::string& bytes, std::optional<int32_t> length = std::nullopt) {
    auto buffer = Buffer(bytes, length);
    DecodeBuffer(*buffer, road);
    return capture.TakeAll();
  }
  // The status record decoded from one position report, or fails the test.
  VehicleStatusRecord DecodeOne(const Position& p, const std::string& id = "013912345678") {
    std::vector<QueueItem> items = Decode(PositionMessage(id, p));
    VehicleStatusRecord r;
    // Zeroed first, so a failed size check still returns a defined record and the caller's
    // expectations fail on values rather than on garbage.
    std::memset(&r, 0, sizeof(r));
    EXPECT_EQ(items.size(), 1u);
    if (items.size() == 1) r = StatusOf(items[0]);
    return r;
  }

  CaptureQueue capture;
  // A copy of the capture's const road, so tests can clear its sink or switch without touching the
  // capture itself.
  NotificationRoad road = capture.road;
};

TEST_F(DecoderTest, PositionReportWithAdditionalItemsFillsEveryField) {
  Position p;
  p.alarm = 1u << 1;  // overspeed
  p.status = 0x3;     // ACC on, positioned
  p.latitude = 30.5;
  p.longitude = -114.25;
  p.altitude = 65535;
  p.items = Item(0x01, Bytes<uint32_t>(123456)) +                 // mileage in 0.1 km
            Item(0x00, "xyz") +                                   // unknown ids are skipped by their length
            Item(0x02, Bytes<uint16_t>(0x1234)) +                 // fuel
            Item(0x32, std::string(10, '\x7F')) +                 //
            Item(0x03, Bytes<uint16_t>(0x4321)) +                 // tachograph speed, above 14 bits
            Item(0x12, std::string("\x01\x10\x20\x30\x40\x01", 6)) +  // area item, direction byte 1
            Item(0x31, "\x09") + Item(0xFF, std::string(255, '\x01'));

  const std::string id = "013912345678";
  std::vector<QueueItem> items = Decode(PositionMessage(id, p));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].kind, static_cast<uint32_t>(QUEUE_ITEM_STATUS));
  EXPECT_EQ(IdOf(items[0]), id);
  const VehicleStatusRecord& r = StatusOf(items[0]);
  EXPECT_STREQ(r.deviceId, id.c_str());
  EXPECT_TRUE(AllZero(r.deviceId + id.size(), 32 - id.size()));
  const StatusBlock& s = r.status;
  EXPECT_EQ(s.gpsTime, kTime2020);
  // 62.57 truncates to 625 tenths in the low 14 bits, and the fuel item sits above them.
  EXPECT_EQ(s.speedFuel, 625u | 0x1234u << 14);
  // Mileage item 123456 tenths of a km is cut to 12345 whole km, then times 1000: 12345000.
  EXPECT_EQ(s.mileage, 12345000u);
  // Direction 359 in the low bits, 0xF000 set, and the tachograph speed 0x4321 masked to 14 bits
  // (0x0321) from bit 16. extraValue below keeps all 16 bits.
  EXPECT_EQ(s.directionWord, 359u | 0xF000u | 0x0321u << 16);
  EXPECT_EQ(s.statusFlags, 0x3u);
  // The area item with direction byte 1 plus the overspeed alarm give bits 1 and 4.
  EXPECT_EQ(s.statusFlags2, (1u << 1) | (1u << 4));
  EXPECT_EQ(s.alarmFlags, 1u << 4);
  EXPECT_EQ(s.longitude, -114250000);
  EXPECT_EQ(s.longitude2, -114250000);
  EXPECT_EQ(s.latitude, 30500000);
  EXPECT_EQ(s.latitude2, 30500000);
  EXPECT_EQ(s.altitude, 65535);
  EXPECT_EQ(s.extraValue, 0x4321);
  EXPECT_EQ(s.recordFlags, 1u);
  EXPECT_EQ(s.reserved24, 0u);
  EXPECT_TRUE(AllZero(s.sensorValues, sizeof(s.sensorValues)));
  EXPECT_EQ(s.reserved52, 0u);
  EXPECT_EQ(s.reserved64, 0u);
}

TEST_F(DecoderTest, BodyOfExactly88BytesHasNoItems) {
  Position p;
  p.status = 0x2;            // positioned, ACC off
  p.alarm = 1u << 1;         // overspeed without an area item
  const VehicleStatusRecord r = DecodeOne(p);
  EXPECT_EQ(r.status.mileage, 0u);
  EXPECT_EQ(r.status.speedFuel >> 14, 0u);
  EXPECT_EQ(r.status.extraValue, 0);
  // With no items, only the direction and the fixed 0xF000 remain in the word.
  EXPECT_EQ(r.status.directionWord, 359u | 0xF000u);
  // Status 0x2 gives 0x1 and 0x3 gives 0x3, so the report's bit 1 lands in record bit 0.
  EXPECT_EQ(r.status.statusFlags, 0x1u);
  EXPECT_EQ(r.status.statusFlags2, (1u << 0) | (1u << 2));
}

TEST_F(DecoderTest, TimeSpeedAndCoordinatesAreConverted) {
  struct Case {
    uint16_t time[8];
    float speed;
    double latitude;
    uint32_t gpsTime;
    uint32_t speedTenths;
    int32_t latitudeMicro;
  };
  // Speed and latitude are truncated toward zero: 62.57 gives 625, −0.0000019 gives −1 µdeg, and
  // 22.1234567 gives 22123456. In the fourth case 2064−2000=64, month 16, day 32, hour 32 and
  // minute and second 64 each mask to 0, and 1638.4 gives 16384 tenths, which wraps to 0.
  const Case cases[] = {
      {{2020, 5, 2, 17, 13, 45, 59, 999}, 62.57f, 30.5, kTime2020, 625, 30500000},
      {{2000, 1, 6, 1, 0, 0, 0, 0}, 0.0f, -0.0000019, 0u | 1u << 6 | 1u << 10, 0, -1},
      {{2063, 12, 0, 31, 23, 59, 59, 0}, 1638.39f, 22.1234567, 63u | 12u << 6 | 31u << 10 | 23u << 15 | 59u << 20 | 59u << 26,
       16383, 22123456},
      // Every value is masked to its width; the speed wraps at 14 bits.
      {{2064, 16, 0, 32, 32, 64, 64, 0}, 1638.4f, 89.9999999, 0u, 0, 89999999},
      {{2020, 5, 2, 17, 13, 45, 59, 999}, 0.09f, 0.0, kTime2020, 0, 0},
  };
  for (const Case& c : cases) {
    Position p;
    std::memcpy(p.time, c.time, sizeof(p.time));
    p.speed = c.speed;
    p.latitude = c.latitude;
    const VehicleStatusRecord r = DecodeOne(p);
    SCOPED_TRACE(c.time[0]);
    EXPECT_EQ(r.status.gpsTime, c.gpsTime);
    EXPECT_EQ(r.status.speedFuel & 0x3FFF, c.speedTenths);
    EXPECT_EQ(r.status.latitude, c.latitudeMicro);
    EXPECT_EQ(r.status.latitude2, c.latitudeMicro);
  }
}

TEST_F(DecoderTest, OutOfRangeFloatsGiveBoundedValues) {
  // A speed or position that no device reports must still give a bounded
  // record (these are the values the x86-64 conversions give).
  Position p;
  p.speed = -1.0f;
  p.latitude = 1e300;
  p.longitude = std::numeric_limits<double>::quiet_NaN();
  VehicleStatusRecord r = DecodeOne(p);
  // A negative speed gives −10 tenths, kept as its low 14 bits.
  EXPECT_EQ(r.status.speedFuel & 0x3FFF, static_cast<uint32_t>(-10) & 0x3FFF);
  EXPECT_EQ(r.status.latitude, INT32_MIN);
  EXPECT_EQ(r.status.longitude, INT32_MIN);
  p.speed = std::numeric_limits<float>::infinity();
  r = DecodeOne(p);
  EXPECT_EQ(r.status.speedFuel & 0x3FFF, 0u);
}

TEST_F(DecoderTest, StatusFlags2Mapping) {
  const std::string area1 = Item(0x12, std::string("\x01\x00\x00\x00\x00\x01", 6));
  const std::string area0 = Item(0x12, std::string("\x01\x00\x00\x00\x00\x00", 6));
  struct Case {
    const char* name;
    uint32_t status;
    uint32_t alarm;
    std::string items;
    uint32_t expected;
  };
  // The positioned bit alone, so the dropping of unpositioned reports doesn't hide the flag under
  // test.
  const uint32_t kPositioned = 0x2;
  // An area item raises bit 1 only when its direction byte is 1; otherwise bit 0 stands, with bit
  // 2 for overspeed. Any of the four door bits gives bit 13. Load needs both bits 8 and 9. Status
  // bits 4, 5, 10, 11 and 12 map to 20–24.
  const Case cases[] = {
      {"no area item", kPositioned, 0, "", 1u << 0},
      {"no area item, overspeed", kPositioned, 1u << 1, "", 1u << 0 | 1u << 2},
      {"area direction 1", kPositioned, 0, area1, 1u << 1},
      {"area direction 1, overspeed", kPositioned, 1u << 1, area1, 1u << 1 | 1u << 4},
      {"area direction 0", kPositioned, 1u << 1, area0, 1u << 0 | 1u << 2},
      {"door 1", kPositioned | 1u << 13, 0, "", 1u << 0 | 1u << 13},
      {"door 2", kPositioned | 1u << 14, 0, "", 1u << 0 | 1u << 13},
      {"door 3", kPositioned | 1u << 15, 0, "", 1u << 0 | 1u << 13},
      {"door 4", kPositioned | 1u << 16, 0, "", 1u << 0 | 1u << 13},
      {"load bit 8 only", kPositioned | 1u << 8, 0, "", 1u << 0},
      {"load bit 9 only", kPositioned | 1u << 9, 0, "", 1u << 0},
      {"load full", kPositioned | 1u << 8 | 1u << 9, 0, "", 1u << 0 | 1u << 19},
      {"operation stopped", kPositioned | 1u << 4, 0, "", 1u << 0 | 1u << 20},
      {"encrypted", kPositioned | 1u << 5, 0, "", 1u << 0 | 1u << 21},
      {"oil cut", kPositioned | 1u << 10, 0, "", 1u << 0 | 1u << 22},
      {"circuit cut", kPositioned | 1u << 11, 0, "", 1u << 0 | 1u << 23},
      {"doors locked", kPositioned | 1u << 12, 0, "", 1u << 0 | 1u << 24},
      {"every status bit", 0xFFFFFFFFu, 0, "", 1u << 0 | 1u << 13 | 1u << 19 | 0x1Fu << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Position p;
    p.status = c.status;
    p.alarm = c.alarm;
    p.items = c.items;
    const VehicleStatusRecord r = DecodeOne(p);
    EXPECT_EQ(r.status.statusFlags2, c.expected);
    // Bit 18 is never set, whatever the status.
    EXPECT_EQ(r.status.statusFlags2 & (1u << 18), 0u);
  }
}

TEST_F(DecoderTest, AlarmFlagsMapping) {
  // Record bit for each alarm word bit; -1: not carried over.
  const int expected[32] = {3,  4,  5,  6,  7,  8,  9,  -1, -1, 10, 11, 12, -1, -1, -1, -1,
                            -1, -1, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 24, -1};
  for (int bit = 0; bit < 32; ++bit) {
    SCOPED_TRACE(bit);
    Position p;
    p.alarm = 1u << bit;
    const VehicleStatusRecord r = DecodeOne(p);
    EXPECT_EQ(r.status.alarmFlags, expected[bit] < 0 ? 0u : 1u << expected[bit]);
  }
  Position all;
  all.alarm = 0xFFFFFFFFu;
  // With every alarm bit set, record bits 3 through 24 are set: 0x01FFFFF8.
  EXPECT_EQ(DecodeOne(all).status.alarmFlags, 0x01FFFFF8u);
}

TEST_F(DecoderTest, ItemsAreCopiedWithTheirOwnLength) {
  // An overlong mileage item runs on into fuel and tachograph speed.
  Position p;
  // The 8-byte value fills mileage, fuel and tachograph speed in turn, so 1999 tenths gives 199
  // km, that is 199000.
  p.items = Item(0x01, Bytes<uint32_t>(1999) + Bytes<uint16_t>(7) + Bytes<uint16_t>(300));
  VehicleStatusRecord r = DecodeOne(p);
  EXPECT_EQ(r.status.mileage, 199000u);
  EXPECT_EQ(r.status.speedFuel >> 14, 7u);
  EXPECT_EQ(r.status.extraValue, 300);
  EXPECT_EQ(r.status.directionWord >> 16, 300u);

  // A later item overwrites an earlier one; a 255-byte item at the last place fits.
  p.items = Item(0x01, Bytes<uint32_t>(10)) + Item(0x01, Bytes<uint32_t>(20)) + Item(0x31, std::string(255, '\xFF'));
  r = DecodeOne(p);
  // The second mileage item, 20 tenths, wins: 2 km gives 2000.
  EXPECT_EQ(r.status.mileage, 2000u);
}

TEST_F(DecoderTest, ReportsThatAreNotPositionsAreDropped) {
  struct Case {
    const char* name;
    Position p;
  };
  std::vector<Case> cases(3);
  cases[0].name = "no fix";
  cases[0].p.status = 0x1;  // ACC on, not positioned
  cases[1].name = "non-zero word at 48";
  // Either a low or a high byte at body offset 48 is enough to drop the report.
  cases[1].p.word48 = 1;
  cases[2].name = "non-zero high byte at 48";
  cases[2].p.word48 = 0x01000000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(Decode(PositionMessage("A1", c.p)).empty());
  }
  // A body of 87 bytes.
  std::string body = PositionBody(Position());
  // One byte below the 88-byte fixed body.
  body.pop_back();
  EXPECT_TRUE(Decode(Message(kNotifyPositionReport, "A1", body)).empty());
}

TEST_F(DecoderTest, MessagesOfOneBufferAreQueuedInOrder) {
  VehicleAlarmRecord alarm = AlarmRecord("ALARM01");
  Position second;
  second.direction = 90;
  // The 0x300 and 0x04000002 messages are skipped by their length, and the walk goes on to the
  // messages after them.
  const std::string bytes = PositionMessage("P1") + Message(0x300, "X", std::string(40, '\x11')) +
                            PositionMessage("P2", second) + AlarmMessage("ignored", alarm) +
                            Message(0x04000002, "X", "");
  larkway::CaptureConsole();
  std::vector<QueueItem> items = Decode(bytes);
  const std::string out = larkway::CapturedConsole();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(IdOf(items[0]), "P1");
  EXPECT_EQ(IdOf(items[1]), "P2");
  EXPECT_EQ(StatusOf(items[1]).status.directionWord & 0x1FF, 90u);
  EXPECT_EQ(items[2].kind, static_cast<uint32_t>(QUEUE_ITEM_ALARM));
  EXPECT_EQ(IdOf(items[2]), "ALARM01");
  // The alarm record is queued byte for byte, and its id comes from the record, not from the
  // header's "ignored".
  EXPECT_EQ(std::memcmp(items[2].record, &alarm, sizeof(alarm)), 0);

  // "部标平台报警分发,设备号：" in GBK, then the record's device id.
  const std::string tail =
      "\xB2\xBF\xB1\xEA\xC6\xBD\xCC\xA8\xB1\xA8\xBE\xAF\xB7\xD6\xB7\xA2,\xC9\xE8\xB1\xB8\xBA\xC5\xA3\xBA"
      "ALARM01\n";
  ASSERT_GE(out.size(), tail.size());
  // The console line ends with this text and the record's id, and starts with a bracketed prefix.
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
  EXPECT_EQ(out[0], '[');
}

TEST_F(DecoderTest, SwitchOffDropsBothKinds) {
  // With the switch at 0, neither the position nor the alarm is queued, and nothing is printed.
  capture.subscribeJT808 = 0;
  const std::string bytes = PositionMessage("P1") + AlarmMessage("A", AlarmRecord("A"));
  larkway::CaptureConsole();
  EXPECT_TRUE(Decode(bytes).empty());
  EXPECT_EQ(larkway::CapturedConsole(), "");

  capture.subscribeJT808 = 2;  // only 0 switches the decoding off
  EXPECT_EQ(Decode(PositionMessage("P1")).size(), 1u);

  // A road without a switch reads it as off.
  road.subscribeJT808 = nullptr;
  // The fixture's road copy loses its switch pointer; the capture's own road is unchanged.
  EXPECT_TRUE(Decode(PositionMessage("P1")).empty());
}

TEST_F(DecoderTest, NothingIsQueuedWithoutARecordSink) {
  road.sink = nullptr;
  larkway::CaptureConsole();
  Decode(PositionMessage("P1") + AlarmMessage("A", AlarmRecord("A")));
  larkway::CapturedConsole();
  // The capture's queue is checked directly, since Decode's drain would be empty either way.
  EXPECT_EQ(capture.queue.Count(), 0u);
}

TEST_F(DecoderTest, DeviceIdMustFitTheRecordField) {
  std::vector<QueueItem> items = Decode(PositionMessage(std::string(31, 'D')));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(IdOf(items[0]), std::string(31, 'D'));
  // 32 characters without a NUL inside the 32-byte field: dropped.
  EXPECT_TRUE(Decode(PositionMessage(std::string(32, 'D'))).empty());
  // 82 bytes fill the header's whole id area up to the body.
  EXPECT_TRUE(Decode(PositionMessage(std::string(82, 'D'))).empty());

  // An alarm record's id is bounded the same way on the console and in the item.
  VehicleAlarmRecord alarm = AlarmRecord("");
  std::memset(alarm.deviceId, 'E', sizeof(alarm.deviceId));
  larkway::CaptureConsole();
  items = Decode(AlarmMessage("x", alarm));
  const std::string out = larkway::CapturedConsole();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(IdOf(items[0]), std::string(31, 'E'));
  // The record still holds all 32 'E' bytes; only the queued id and the console text are cut to
  // 31.
  EXPECT_EQ(std::memcmp(items[0].record, &alarm, sizeof(alarm)), 0);
  EXPECT_NE(out.find("\xA3\xBA" + std::string(31, 'E') + "\n"), std::string::npos);
}

TEST_F(DecoderTest, MalformedBuffersEndTheWalkWithoutAFault) {
  const std::string pos = PositionMessage("P1");
  std::string headersOnly;
  for (int i = 0; i < 256; ++i) headersOnly += Message(0x300, "", "").substr(0, 16);
  // Each 16-byte header claims a length of 16, so the walk steps through all 256 without reaching
  // a body.
  for (size_t i = 0; i < headersOnly.size(); i += 16) Put<uint32_t>(headersOnly, i + 12, 16);
  // A zero-type filler whose length field spans it, so the position that follows ends exactly at
  // byte 4096.
  std::string endsAtTheLastByte = std::string(4096 - pos.size(), '\0');
  Put<uint32_t>(endsAtTheLastByte, 12, static_cast<uint32_t>(endsAtTheLastByte.size()));
  endsAtTheLastByte += pos;

  struct Case {
    const char* name;
    std::string bytes;
    std::optional<int32_t> length;
    size_t queued;
  };
  // A buffer length of zero or less queues nothing, while one above the data is bounded and the
  // position still decodes. A message length below the 16-byte header, or past the buffer, ends
  // the walk, and later messages are lost with it. A trailing fragment shorter than a header ends
  // it after what was already queued.
  const Case cases[] = {
      {"buffer length 0", pos, 0, 0},
      {"buffer length -1", pos, -1, 0},
      {"buffer length INT32_MIN", pos, INT32_MIN, 0},
      {"buffer length above the buffer", pos, 5000, 1},
      {"buffer length INT32_MAX", pos, INT32_MAX, 1},
      {"message length 0", Message(0x200, "P0", PositionBody(Position()), 0) + pos, std::nullopt, 0},
      {"message length 15", Message(0x200, "P0", PositionBody(Position()), 15) + pos, std::nullopt, 0},
      {"message length 0 after a position", pos + Message(0x300, "", "", 0) + pos, std::nullopt, 1},
      {"message length past the buffer", Message(0x200, "P0", PositionBody(Position()), 4097), std::nullopt, 0},
      {"message length one past its bytes", Message(0x200, "P0", PositionBody(Position()), pos.size() + 1),
       std::nullopt, 0},
      {"message length 0xFFFFFFFF", Message(0x200, "P0", "", 0xFFFFFFFFu), std::nullopt, 0},
      {"buffer full of 0xFF", std::string(4096, '\xFF'), std::nullopt, 0},
      {"256 bare headers", headersOnly, std::nullopt, 0},
      {"position ending at the last byte", endsAtTheLastByte, std::nullopt, 1},
      {"header cut after a position", pos + std::string(10, '\x01'), std::nullopt, 1},
      {"position of 16 bytes", Message(0x200, "", "").substr(0, 16), std::nullopt, 0},
      {"position of 50 bytes", Message(0x200, "P0", "", 50).substr(0, 50), std::nullopt, 0},
      {"alarm of 16 bytes", Message(0x04000001, "", "", 16).substr(0, 16), std::nullopt, 0},
      {"alarm body of 747 bytes", Message(0x04000001, "A", std::string(747, 'A')), std::nullopt, 0},
  };
  larkway::CaptureConsole();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Decode(c.bytes, c.length).size(), c.queued);
  }
  larkway::CapturedConsole();
}

// The handlers read only what the message holds: each is fed a heap block of
// exactly the message's size, so that a read past it faults under ASan.
TEST_F(DecoderTest, HandlersStayInsideTheMessage) {
  auto call = [this](NotificationHandler handler, const std::string& bytes) {
    std::vector<char> message(bytes.begin(), bytes.end());
    // The body starts at 98, and its length is the rest of the message, negative for a message
    // shorter than its header, in which case no body pointer is passed.
    const char* body = message.size() >= 98 ? message.data() + 98 : nullptr;
    handler(road, message.data() + 16, message.data(), 0, body, static_cast<int32_t>(message.size()) - 98);
  };
  const std::string mileage = Item(0x01, Bytes<uint32_t>(5000));
  struct Case {
    const char* name;
    std::string items;
    uint32_t mileage;
    uint32_t fuel;
  };
  // A cut item stops the item walk: items whole before it stay, nothing after it is read, and a
  // 4-byte item with one byte present leaves mileage at 0.
  const Case cases[] = {
      {"item value cut", mileage + std::string("\x02\x0A\x01\x02\x03", 5), 500000, 0},
      {"item header cut", mileage + std::string("\x02", 1), 500000, 0},
      {"255-byte item cut", mileage + std::string("\x31\xFF", 2) + std::string(254, '\x01'), 500000, 0},
      {"255-byte item whole", Item(0x02, Bytes<uint16_t>(3)) + Item(0x31, std::string(255, '\x01')), 0, 3},
      {"cut item first", std::string("\x01\x04\x01", 3), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Position p;
    p.items = c.items;
    call(&HandlePositionReport, PositionMessage("H1", p));
    std::vector<QueueItem> items = capture.TakeAll();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(StatusOf(items[0]).status.mileage, c.mileage);
    EXPECT_EQ(StatusOf(items[0]).status.speedFuel >> 14, c.fuel);
  }

  // Bodies too short for their kind, and messages shorter than their header.
  larkway::CaptureConsole();
  // 747 bytes are too short for an alarm record, and a 40-byte message is shorter than its header;
  // likewise an 87-byte position body. Only the last, whole alarm is queued.
  call(&HandleAlarmNotice, Message(kNotifyAlarmNotice, "A", std::string(747, 'A')));
  call(&HandleAlarmNotice, Message(kNotifyAlarmNotice, "A", "").substr(0, 40));
  call(&HandlePositionReport, PositionMessage("H1").substr(0, 98 + 87));
  call(&HandlePositionReport, Message(kNotifyPositionReport, "A", "").substr(0, 40));
  call(&HandleAlarmNotice, AlarmMessage("A", AlarmRecord("A")));
  larkway::CapturedConsole();
  std::vector<QueueItem> items = capture.TakeAll();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].kind, static_cast<uint32_t>(QUEUE_ITEM_ALARM));
}

}  // namespace
}  // namespace larkway
