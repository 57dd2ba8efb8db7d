// The deck's screen besides its keys (the strip of the + and + XL, the Neo's info bar), its dials, touch strip and
// touch sensors: the reports byte for byte, the decoding of input reports (malformed ones included), and the whole
// path through the deck manager with a simulated deck.
#include "core/deck_manager.h"
#include "streamdeck/deck_writer.h"
#include "streamdeck/models.h"
#include "streamdeck/reports.h"
#include "support/log_capture.h"
#include "support/simulated_streamdeck.h"
#include "support/wait.h"

#include <QBuffer>
#include <QImageReader>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using namespace keyvane::streamdeck;
using keyvane::DeckInput;
using keyvane::DeckManager;
using keyvane::test::LogCapture;
using keyvane::test::ScopedSimulatedDecks;
using keyvane::test::SimCall;
using keyvane::test::SimulatedDeck;
using keyvane::test::wait_until;
using namespace std::chrono_literals;
using Kind = reports::InputEvent::Kind;

namespace {

// Product ids used to look models up; the tests take three decks with a screen and, in MK2, one
// with no screen, dials or sensors.
constexpr uint16_t PLUS = 0x0084;
constexpr uint16_t PLUS_XL = 0x00C6;
constexpr uint16_t NEO = 0x009A;
constexpr uint16_t MK2 = 0x0080;

// Turns the table's null answer for an unknown id into an exception, so a wrong id ends the test
// with a message instead of a null dereference.
const Model& model(uint16_t pid) {
    const Model* m = find_model(pid);
    if (!m)
        throw std::runtime_error("no model");
    return *m;
}

using Bytes = std::vector<uint8_t>;

Bytes counting_bytes(std::size_t n) {
    Bytes v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(i * 7 + 1);
    return v;
}

// Little-endian, low byte first: F0 03 reads as 1008. The caller must make sure that at + 1 lies
// inside the report.
int u16_at(const Bytes& b, std::size_t at) { return b[at] | (b[at + 1] << 8); }

// Serves both to compare a header without its payload and to cut a report short; n may equal the
// size but must not exceed it.
Bytes head(const Bytes& report, std::size_t n) { return Bytes(report.begin(), report.begin() + n); }

// Checks the padding after a payload. An offset equal to the size gives true, as the range is then
// empty; a larger one is not allowed.
bool zeros_from(const Bytes& report, std::size_t from) {
    return std::all_of(report.begin() + static_cast<std::ptrdiff_t>(from), report.end(),
                       [](uint8_t b) { return b == 0; });
}

// Compares n bytes of a report, from its offset at, with n bytes of the source, from its offset
// from. Neither range is checked against its vector, so the report sizes have to be right first.
bool same_bytes(const Bytes& report, std::size_t at, const Bytes& source, std::size_t from, std::size_t n) {
    return std::equal(report.begin() + static_cast<std::ptrdiff_t>(at),
                      report.begin() + static_cast<std::ptrdiff_t>(at + n),
                      source.begin() + static_cast<std::ptrdiff_t>(from));
}

// The reader is told the format, so the bytes are read as JPEG and nothing else. Bytes that cannot
// be decoded give a null image, which callers notice by its size or by isNull. The fixed RGB888
// format keeps later comparisons independent of what the decoder chose.
QImage decode_jpeg(const Bytes& jpeg) {
    QByteArray data(reinterpret_cast<const char*>(jpeg.data()), static_cast<qsizetype>(jpeg.size()));
    QBuffer buffer(&data);
    QImageReader reader(&buffer, "JPEG");
    return reader.read().convertToFormat(QImage::Format_RGB888);
}

// Four colours in the four quarters of a w x h picture.
QImage quarters(int w, int h) {
    // Each quarter has its own colour, so a turned or mirrored picture cannot pass for the
    // original.
    QImage img(w, h, QImage::Format_RGB888);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The right and bottom halves begin at the middle pixel: at 800 x 100, x = 400 is
            // already right and y = 50 already bottom.
            const bool right = x >= w / 2, bottom = y >= h / 2;
            img.setPixelColor(x, y,
                              !bottom ? (right ? QColor(0, 200, 0) : QColor(220, 0, 0))
                                      : (right ? QColor(255, 255, 255) : QColor(0, 0, 230)));
        }
    return img;
}

// JPEG is lossy, so each channel may be off by up to 39. The test colours differ by far more than
// that in at least one channel, so they cannot be taken for one another.
bool near(QColor a, QColor b) {
    return std::abs(a.red() - b.red()) < 40 && std::abs(a.green() - b.green()) < 40 &&
           std::abs(a.blue() - b.blue()) < 40;
}

// The colour at a quarter of the way in from each corner matches.
void expect_same_quarters(const QImage& shown, const QImage& sent) {
    // A failed ASSERT leaves just this helper; the calling test goes on. The null and size checks
    // come first because the sample points below are computed from the sent picture and must exist
    // in the shown one too.
    ASSERT_FALSE(shown.isNull());
    ASSERT_EQ(shown.size(), sent.size());
    // Samples the middle of each quarter, away from the colour borders that JPEG blurs. For 800 x
    // 100 the points are x = 200 and 600, y = 25 and 75.
    const int w = sent.width(), h = sent.height();
    for (int y : {h / 4, 3 * h / 4})
        for (int x : {w / 4, 3 * w / 4})
            EXPECT_TRUE(near(shown.pixelColor(x, y), sent.pixelColor(x, y)))
                << "at " << x << "," << y << " shown " << shown.pixelColor(x, y).name().toStdString();
}

// Makes a new decoder for each report, so nothing is remembered as pressed from an earlier one.
// Tests about changes of state keep a decoder of their own instead.
std::vector<reports::InputEvent> decode_one(const Model& m, const Bytes& report) {
    reports::InputDecoder decoder(m);
    // A heap copy of exactly the report's length: a read past it is caught by the address sanitizer.
    auto exact = std::make_unique<uint8_t[]>(report.size() + (report.empty() ? 1 : 0));
    std::copy(report.begin(), report.end(), exact.get());
    // The true length goes in even for an empty report, whose buffer has one byte just so that
    // there is an allocation to point to.
    return decoder.decode(exact.get(), report.size());
}

// Builds the sensor events as well as the dial ones, as both carry an index and no points.
reports::InputEvent dial(Kind kind, int index, int steps = 0) { return {kind, index, steps, {}, {}}; }

} // namespace

// --- output reports, byte for byte --------------------------------------------------------------------------------

TEST(ScreenReports, PlusStripOf9000BytesIsNineRegionReports) {
    // 1024 bytes less the 16 of the header leave 1008 for the picture, and 9000 = 8 x 1008 + 936,
    // hence nine reports with a short last one.
    const Bytes jpeg = counting_bytes(9000);
    const auto r = reports::screen_reports(model(PLUS), jpeg);
    ASSERT_EQ(r.size(), 9u);
    for (const auto& report : r)
        EXPECT_EQ(report.size(), 1024u);
    // After the two command bytes come x, y, width and height as 16-bit little-endian values (20
    // 03 is 800, 64 00 is 100), then the last-chunk flag, the chunk index and the payload length
    // (F0 03 is 1008).
    EXPECT_EQ(head(r[0], 16), (Bytes{0x02, 0x0C, 0, 0, 0, 0, 0x20, 0x03, 0x64, 0, 0, 0, 0, 0xF0, 0x03, 0}));
    EXPECT_TRUE(same_bytes(r[0], 16, jpeg, 0, 1008));
    EXPECT_EQ(head(r[1], 16), (Bytes{0x02, 0x0C, 0, 0, 0, 0, 0x20, 0x03, 0x64, 0, 0, 0x01, 0, 0xF0, 0x03, 0}));
    EXPECT_TRUE(same_bytes(r[1], 16, jpeg, 1008, 1008));
    // The last report sets the flag at byte 10, carries index 8 and gives its real length, A8 03 =
    // 936, although the report itself is still padded to 1024 bytes.
    EXPECT_EQ(head(r[8], 16), (Bytes{0x02, 0x0C, 0, 0, 0, 0, 0x20, 0x03, 0x64, 0, 0x01, 0x08, 0, 0xA8, 0x03, 0}));
    EXPECT_TRUE(same_bytes(r[8], 16, jpeg, 8 * 1008, 936));
    EXPECT_TRUE(zeros_from(r[8], 16 + 936)) << "72 zeros after the last chunk";
}

TEST(ScreenReports, RegionOfOneDialSegment) {
    // 500 bytes fit into one report, so that report is at once chunk 0 and the last one. A quarter
    // of the 800 pixel strip is 200 wide, and the second quarter starts at x = 200 (C8).
    const Bytes jpeg = counting_bytes(500);
    const auto r = reports::region_reports(model(PLUS), QRect(200, 0, 200, 100), jpeg);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(head(r[0], 16), (Bytes{0x02, 0x0C, 0xC8, 0, 0, 0, 0xC8, 0, 0x64, 0, 0x01, 0, 0, 0xF4, 0x01, 0}));
    EXPECT_TRUE(zeros_from(r[0], 16 + 500));
    // Regions outside the strip, empty ones and screens without region writes are refused.
    EXPECT_THROW(reports::region_reports(model(PLUS), QRect(700, 0, 200, 100), jpeg), StreamDeckError);
    // The region before this one fails because 700 + 200 goes past the strip's 800; here the width
    // is zero, and next it is the picture that is empty.
    EXPECT_THROW(reports::region_reports(model(PLUS), QRect(0, 0, 0, 100), jpeg), StreamDeckError);
    EXPECT_THROW(reports::region_reports(model(PLUS), QRect(0, 0, 800, 100), Bytes{}), StreamDeckError);
    // This region would fit on the info bar, but the Neo takes whole pictures only, so it is
    // refused all the same. The MK2 has no screen to write to at all.
    EXPECT_THROW(reports::region_reports(model(NEO), QRect(0, 0, 10, 10), jpeg), StreamDeckError);
    EXPECT_THROW(reports::screen_reports(model(MK2), jpeg), StreamDeckError);
}

TEST(ScreenReports, NeoInfoBarOf3000BytesIsThreeWholeScreenReports) {
    // The whole-screen header is 8 bytes, which leaves 1016 per report: 3000 = 1016 + 1016 + 968.
    const Bytes jpeg = counting_bytes(3000);
    const auto r = reports::screen_reports(model(NEO), jpeg);
    ASSERT_EQ(r.size(), 3u);
    // The fields are ordered differently from the region header: the last-chunk flag at byte 3,
    // then the length (F8 03 is 1016), then the index at byte 6. There is no position or size.
    EXPECT_EQ(head(r[0], 8), (Bytes{0x02, 0x0B, 0, 0, 0xF8, 0x03, 0, 0}));
    EXPECT_TRUE(same_bytes(r[0], 8, jpeg, 0, 1016));
    EXPECT_EQ(head(r[1], 8), (Bytes{0x02, 0x0B, 0, 0, 0xF8, 0x03, 0x01, 0}));
    EXPECT_EQ(head(r[2], 8), (Bytes{0x02, 0x0B, 0, 0x01, 0xC8, 0x03, 0x02, 0}));
    EXPECT_TRUE(same_bytes(r[2], 8, jpeg, 2032, 968));
    EXPECT_EQ(r[2].size(), 1024u);
    EXPECT_TRUE(zeros_from(r[2], 8 + 968)) << "48 zeros after the last chunk";
}

TEST(ScreenReports, PlusXlStripHeaderIsPortrait) {
    // 1200 bytes make one full chunk of 1008 and one of 192 (C0).
    const Bytes jpeg = counting_bytes(1200);
    const auto r = reports::screen_reports(model(PLUS_XL), jpeg);
    ASSERT_EQ(r.size(), 2u);
    // Width and height are those of the turned picture, 100 (64 00) by 1200 (B0 04), not the 1200
    // x 100 the operator sees.
    EXPECT_EQ(head(r[0], 16), (Bytes{0x02, 0x0C, 0, 0, 0, 0, 0x64, 0, 0xB0, 0x04, 0, 0, 0, 0xF0, 0x03, 0}));
    EXPECT_EQ(head(r[1], 16), (Bytes{0x02, 0x0C, 0, 0, 0, 0, 0x64, 0, 0xB0, 0x04, 0x01, 0x01, 0, 0xC0, 0, 0}));
}

TEST(SensorReports, ColourBytesPaddedTo32) {
    // The third byte selects the light, 08 for sensor 0 and 09 for sensor 1, and red, green and
    // blue follow. The remaining 26 bytes have to be zero, which comparing the full 32-byte vector
    // checks.
    Bytes red(32, 0), green(32, 0);
    std::copy_n(Bytes{0x03, 0x06, 0x08, 0xFF, 0x00, 0x00}.begin(), 6, red.begin());
    std::copy_n(Bytes{0x03, 0x06, 0x09, 0x00, 0xFF, 0x00}.begin(), 6, green.begin());
    EXPECT_EQ(reports::sensor_color_report(model(NEO), 0, 0xFF, 0, 0), red);
    EXPECT_EQ(reports::sensor_color_report(model(NEO), 1, 0, 0xFF, 0), green);
    // Valid indices are 0 and 1. The Plus refuses even index 0, since it has no sensors.
    EXPECT_THROW(reports::sensor_color_report(model(NEO), 2, 0, 0, 0), StreamDeckError);
    EXPECT_THROW(reports::sensor_color_report(model(NEO), -1, 0, 0, 0), StreamDeckError);
    EXPECT_THROW(reports::sensor_color_report(model(PLUS), 0, 0, 0, 0), StreamDeckError);
}

// --- the screens' pictures ------------------------------------------------------------------------------------------

TEST(ScreenImages, EachScreenGetsABaselineJpegOfItsSizeTurnedForIt) {
    // The seen size is the one callers draw in; the jpeg size is the one that goes to the device.
    // They differ just for the Plus XL, whose strip is sent on its side.
    struct Case {
        uint16_t pid;
        QSize seen;
        QSize jpeg;
    };
    for (const Case& c : {Case{PLUS, {800, 100}, {800, 100}}, Case{PLUS_XL, {1200, 100}, {100, 1200}},
                          Case{NEO, {248, 58}, {248, 58}}}) {
        SCOPED_TRACE(model(c.pid).name);
        const Model& m = model(c.pid);
        EXPECT_EQ(QSize(m.screen.width, m.screen.height), c.seen);
        const QImage sent = quarters(c.seen.width(), c.seen.height());
        const Bytes jpeg = reports::to_native_screen_format(m, sent);
        ASSERT_GE(jpeg.size(), 4u);
        // FF D8 is the marker that opens a JPEG file.
        EXPECT_EQ(jpeg[0], 0xFF);
        EXPECT_EQ(jpeg[1], 0xD8);
        // FF C2 is the marker of a progressive frame. In compressed JPEG data an FF is followed by
        // a stuffed zero or a restart marker, so picture content does not produce this pair by
        // chance.
        for (std::size_t i = 0; i + 1 < jpeg.size(); ++i)
            ASSERT_FALSE(jpeg[i] == 0xFF && jpeg[i + 1] == 0xC2) << "progressive";
        const QImage encoded = decode_jpeg(jpeg);
        ASSERT_EQ(encoded.size(), c.jpeg);
        // Where the top-left quarter (red) and the top-right one (green) of the picture went.
        const int w = encoded.width(), h = encoded.height();
        const QColor red(220, 0, 0), green(0, 200, 0), blue(0, 0, 230);
        // The place to look for each colour follows from the transform in the model table, so a
        // changed table entry is checked against its own expectation.
        switch (m.screen.transform) {
        case Transform::None:
            EXPECT_TRUE(near(encoded.pixelColor(w / 4, h / 4), red));
            EXPECT_TRUE(near(encoded.pixelColor(3 * w / 4, h / 4), green));
            break;
        case Transform::Rotate180:
            EXPECT_TRUE(near(encoded.pixelColor(3 * w / 4, 3 * h / 4), red));
            EXPECT_TRUE(near(encoded.pixelColor(w / 4, 3 * h / 4), green));
            break;
        case Transform::Rotate90Ccw:
            // Turned a quarter counter-clockwise: the right end of the strip is at the top, its top edge at the left.
            EXPECT_TRUE(near(encoded.pixelColor(w / 4, h / 4), green));
            // Worked for 1200 x 100: a red point seen at (300, 25) lands at x = 25 and y = 1199 -
            // 300, about 900, which is three quarters down the 100 x 1200 picture.
            EXPECT_TRUE(near(encoded.pixelColor(w / 4, 3 * h / 4), red));
            // The blue bottom-left quarter shows that the bottom edge went to the right; a
            // mirrored picture would fail here or above.
            EXPECT_TRUE(near(encoded.pixelColor(3 * w / 4, 3 * h / 4), blue));
            break;
        case Transform::Transpose:
            ADD_FAILURE() << "no screen is transposed";
            break;
        }
        // Any other size is scaled to the screen; a null picture is a black screen.
        EXPECT_EQ(decode_jpeg(reports::to_native_screen_format(m, quarters(64, 64))).size(), c.jpeg);
        // A null image is accepted rather than refused, and it still has to give a picture of the
        // full size, because a smaller one would leave part of the screen as it was.
        const QImage black = decode_jpeg(reports::to_native_screen_format(m, QImage()));
        ASSERT_EQ(black.size(), c.jpeg);
        EXPECT_TRUE(near(black.pixelColor(w / 2, h / 2), Qt::black));
    }
    EXPECT_THROW(reports::to_native_screen_format(model(MK2), quarters(10, 10)), StreamDeckError);
}

TEST(ModelTable, ScreensDialsAndSensors) {
    // Goes over the whole table, so a new model with dials, sensors or a screen fails here until
    // the expectations below name it.
    for (const Model& m : all_models()) {
        SCOPED_TRACE(m.name);
        const int dials = m.product_id == PLUS ? 4 : m.product_id == PLUS_XL ? 6 : 0;
        EXPECT_EQ(m.dials, dials);
        EXPECT_EQ(m.sensors, m.product_id == NEO ? 2 : 0);
        // Ties the screen to the other parts: a model with dials has one, the Neo has one without
        // dials, and the rest have none.
        EXPECT_EQ(m.screen.present(), dials > 0 || m.product_id == NEO);
    }
    EXPECT_EQ(model(NEO).screen.kind, Screen::Kind::InfoBar);
    EXPECT_EQ(model(NEO).screen.write, Screen::Write::Whole);
    EXPECT_EQ(model(PLUS).screen.kind, Screen::Kind::Strip);
    EXPECT_EQ(model(PLUS_XL).screen.write, Screen::Write::Region);
}

// --- input reports --------------------------------------------------------------------------------------------------

TEST(InputReports, WorkedExamplesDecodeToExactlyTheseEvents) {
    const Model& plus = model(PLUS);
    // The third byte, 5, counts the subtype and four dials. Subtype 1 is rotation, with one signed
    // byte per dial: 01 is one step forward and FE is -2. Dials at 0 give no event.
    EXPECT_EQ(decode_one(plus, {0x01, 0x03, 0x05, 0x00, 0x01, 0x01, 0x00, 0x00, 0xFE}),
              (std::vector{dial(Kind::DialTurned, 0, 1), dial(Kind::DialTurned, 3, -2)}));
    // Press reports carry the state of all dials, not a change, so one decoder has to see them in
    // turn to tell a new press from a held dial.
    reports::InputDecoder decoder(plus);
    const Bytes down{0x01, 0x03, 0x05, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
    const Bytes up{0x01, 0x03, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(decoder.decode(down.data(), down.size()), std::vector{dial(Kind::DialPressed, 0)});
    EXPECT_TRUE(decoder.decode(down.data(), down.size()).empty()) << "the same state again";
    EXPECT_EQ(decoder.decode(up.data(), up.size()), std::vector{dial(Kind::DialReleased, 0)});
    // The point is two little-endian values at bytes 6 and 8: 9C 01 is 412 and 39 00 is 57.
    EXPECT_EQ(decode_one(plus, {0x01, 0x02, 0x0A, 0x00, 0x01, 0x00, 0x9C, 0x01, 0x39, 0x00}),
              std::vector<reports::InputEvent>({{Kind::StripTapped, 0, 0, QPoint(412, 57), {}}}));
}

TEST(InputReports, SeveralDialsInOneReportAndTheOtherGestures) {
    const Model& xl = model(PLUS_XL);
    reports::InputDecoder decoder(xl);
    // With six dials the declared length is 7. The ones stand at dials 0, 2 and 5.
    const Bytes press{0x01, 0x03, 0x07, 0x00, 0x00, 1, 0, 1, 0, 0, 1};
    // Against the first report dial 0 went from 1 to 0 and dial 3 from 0 to 1. Dials 2 and 5 are
    // still held and must stay silent, so two events come out, in dial order.
    const Bytes change{0x01, 0x03, 0x07, 0x00, 0x00, 0, 0, 1, 1, 0, 1};
    EXPECT_EQ(decoder.decode(press.data(), press.size()),
              (std::vector{dial(Kind::DialPressed, 0), dial(Kind::DialPressed, 2), dial(Kind::DialPressed, 5)}));
    EXPECT_EQ(decoder.decode(change.data(), change.size()),
              (std::vector{dial(Kind::DialReleased, 0), dial(Kind::DialPressed, 3)}));
    // 7F and 80 are the ends of a signed byte, 127 and -128; reading them as unsigned would turn
    // the second into 128 steps forward.
    EXPECT_EQ(
        decode_one(xl, {0x01, 0x03, 0x07, 0x00, 0x01, 0x7F, 0x80, 0, 0, 0, 0x03}),
        (std::vector{dial(Kind::DialTurned, 0, 127), dial(Kind::DialTurned, 1, -128), dial(Kind::DialTurned, 5, 3)}));
    // A long press and a swipe on the + XL, whose strip reports x as the operator sees it (0..1199).
    EXPECT_EQ(decode_one(xl, {0x01, 0x02, 0x10, 0x00, 0x02, 0x00, 0xAF, 0x04, 0x10, 0x00}),
              std::vector<reports::InputEvent>({{Kind::StripLongPressed, 0, 0, QPoint(1199, 16), {}}}));
    // A swipe is four bytes longer than a tap, for its end point: it starts at (16, 32) and ends
    // at x = 40 01 = 320, y = 48.
    EXPECT_EQ(decode_one(xl, {0x01, 0x02, 0x0E, 0x00, 0x03, 0x00, 0x10, 0x00, 0x20, 0x00, 0x40, 0x01, 0x30, 0x00}),
              std::vector<reports::InputEvent>({{Kind::StripSwiped, 0, 0, QPoint(16, 32), QPoint(320, 48)}}));
    // Points beyond the strip are taken to its edge.
    EXPECT_EQ(decode_one(model(PLUS), {0x01, 0x02, 0x0A, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}),
              std::vector<reports::InputEvent>({{Kind::StripTapped, 0, 0, QPoint(799, 99), {}}}));
}

TEST(InputReports, NeoSensorsAreTheLastTwoStateBytes) {
    const Model& neo = model(NEO);
    reports::InputDecoder decoder(neo);
    // The state bytes start at offset 4: eight keys at 4 to 11, then the sensors at 12 and 13,
    // which is why the declared count in byte 2 is 10.
    Bytes r(512, 0);
    r[0] = 0x01;
    r[2] = 10;
    r[4 + 3] = 1; // a key: not the decoder's business
    r[12] = 1;
    EXPECT_EQ(decoder.decode(r.data(), r.size()), std::vector{dial(Kind::SensorPressed, 0)});
    // One report lets go of sensor 0 and touches sensor 1, so both changes have to come out of it,
    // in sensor order.
    r[12] = 0;
    r[13] = 1;
    EXPECT_EQ(decoder.decode(r.data(), r.size()),
              (std::vector{dial(Kind::SensorReleased, 0), dial(Kind::SensorPressed, 1)}));
    EXPECT_TRUE(decoder.decode(r.data(), r.size()).empty());
}

// Reports that are short, malformed, unknown or meant for another model: no event, no read past their end.
TEST(InputReports, MalformedReportsGiveNothing) {
    struct Case {
        const char* what;
        uint16_t pid;
        Bytes report;
    };
    // Most rows have a non-zero state or step byte where a careless decoder would find an event,
    // so an empty result means the report was refused. A report cut off before its last dial or
    // sensor is dropped whole, not decoded up to the cut. In the row of undeclared sensors both
    // bytes are present but the count says 9, and the count decides.
    const std::vector<Case> cases{
        {"empty", PLUS, {}},
        {"id only", PLUS, {0x01}},
        {"dial header only", PLUS, {0x01, 0x03, 0x05, 0x00}},
        {"rotation without the last dial", PLUS, {0x01, 0x03, 0x05, 0x00, 0x01, 0x01, 0x00, 0x00}},
        {"press state without the last dial", PLUS, {0x01, 0x03, 0x05, 0x00, 0x00, 0x01, 0x01, 0x01}},
        {"unknown dial subtype", PLUS, {0x01, 0x03, 0x05, 0x00, 0x02, 0x01, 0x01, 0x01, 0x01}},
        {"tap without its y", PLUS, {0x01, 0x02, 0x0A, 0x00, 0x01, 0x00, 0x9C, 0x01, 0x39}},
        {"swipe without its end", PLUS, {0x01, 0x02, 0x0E, 0x00, 0x03, 0x00, 0x10, 0x00, 0x20, 0x00, 0x40, 0x01}},
        {"unknown touch", PLUS, {0x01, 0x02, 0x0A, 0x00, 0x07, 0x00, 0x10, 0x00, 0x20, 0x00}},
        {"unknown command", PLUS, {0x01, 0x05, 0x05, 0x00, 0x01, 0x01, 0x01, 0x01, 0x01}},
        {"another report id", PLUS, {0x02, 0x03, 0x05, 0x00, 0x01, 0x01, 0x01, 0x01, 0x01}},
        {"dials on a deck without", NEO, {0x01, 0x03, 0x05, 0x00, 0x01, 0x01, 0x01, 0x01, 0x01}},
        {"touch on a deck without a strip", NEO, {0x01, 0x02, 0x0A, 0x00, 0x01, 0x00, 0x10, 0x00, 0x20, 0x00}},
        {"sensors cut off", NEO, {0x01, 0x00, 0x0A, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"sensors not declared", NEO, {0x01, 0x00, 0x09, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1}},
        {"key report header cut off", NEO, {0x01, 0x00, 0x0A}},
        {"sensor bytes on a deck without", PLUS, {0x01, 0x00, 0x0A, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1}},
        {"a gen-1 deck", 0x0063, {0x01, 0x03, 0x05, 0x00, 0x01, 0x01, 0x01, 0x01, 0x01}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(decode_one(model(c.pid), c.report).empty());
    }
    // Every cut of the worked examples, on every model: nothing is read past the end (sanitizer builds).
    const std::vector<Bytes> whole{{0x01, 0x03, 0x05, 0x00, 0x01, 0x01, 0x00, 0x00, 0xFE},
                                   {0x01, 0x02, 0x0E, 0x00, 0x03, 0x00, 0x10, 0x00, 0x20, 0x00, 0x40, 0x01, 0x30, 0x00},
                                   {0x01, 0x00, 0x0A, 0x00, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}};
    // Runs from length 0 to the full length, each into a buffer of exactly that size. The events
    // are ignored, since some models decode the full reports properly; this is about reads past
    // the end.
    for (const Model& m : all_models())
        for (const Bytes& report : whole)
            for (std::size_t n = 0; n <= report.size(); ++n)
                decode_one(m, head(report, n));
}

// --- through the deck manager, with a simulated deck -------------------------------------------------------------

namespace {

// Shared by the tests that run real writer threads against simulated decks. The simulation is a
// fixture member, so it outlives the managers and writers that a test body creates.
class DeckScreenTest : public ::testing::Test {
protected:
    LogCapture logs;
    ScopedSimulatedDecks sim;

    // Runs after the test body's own objects are gone but before the members are destroyed.
    // Stalled calls are let go first, since a writer thread stuck in one could not end and the
    // wait would time out; waiting for zero threads keeps a late writer out of the next test.
    ~DeckScreenTest() override {
        sim.backend().unstall_all();
        EXPECT_TRUE(wait_until([] { return DeckWriter::running_threads() == 0; }));
    }
};

QImage filled(QSize size, QColor colour) {
    QImage img(size, QImage::Format_RGB888);
    img.fill(colour);
    return img;
}

// For plain pictures, where the middle pixel speaks for the whole. A screen that has shown nothing
// yet gives false instead of reading a pixel of a null image.
bool shows(const QImage& shown, QColor colour) {
    return !shown.isNull() && near(shown.pixelColor(shown.width() / 2, shown.height() / 2), colour);
}

// What reached on_input, in order, and on which thread.
struct Inputs {
    // Guards the list and the thread id: the manager calls the receiver on its reading thread
    // while the test polls from its own.
    std::mutex mutex;
    std::vector<DeckInput> list;
    std::thread::id thread;

    DeckManager::InputReceiver receiver() {
        return [this](const DeckInput& input) {
            std::lock_guard lock(mutex);
            list.push_back(input);
            thread = std::this_thread::get_id();
        };
    }
    // Takes the mutex itself, so it must not be called while the caller holds it; the tests read
    // the list directly under their own lock.
    std::size_t size() {
        std::lock_guard lock(mutex);
        return list.size();
    }
};

} // namespace

// Black from the connection until a picture comes, the whole screen cleared; then the picture the right way up.
TEST_F(DeckScreenTest, EachScreenIsBlackAfterConnectThenShowsThePictureTheRightWayUp) {
    struct Case {
        uint16_t pid;
        QSize size;
        int dials;
        int sensors;
        // Left empty for the Neo, whose header names no region; the check further down is then
        // skipped.
        QRect whole; // in the header's coordinates
    };
    for (const Case& c : {Case{PLUS, {800, 100}, 4, 0, {0, 0, 800, 100}},
                          Case{PLUS_XL, {1200, 100}, 6, 0, {0, 0, 100, 1200}}, Case{NEO, {248, 58}, 0, 2, {}}}) {
        SCOPED_TRACE(model(c.pid).name);
        // Decks of earlier rounds stay in the simulation, so each gets a serial made from its
        // product id, for example SCREEN132 for 0x0084, and the manager connects by that serial
        // instead of taking the first it finds.
        SimulatedDeck& device = sim.add_deck(c.pid, "SCREEN" + std::to_string(c.pid));
        DeckManager dm;
        ASSERT_TRUE(dm.connect_by_serial(device.serial()));
        EXPECT_EQ(dm.screen_size(), c.size);
        EXPECT_EQ(dm.dial_count(), c.dials);
        EXPECT_EQ(dm.sensor_count(), c.sensors);
        // The connection queues the black picture for the writer, so the screen can be judged only
        // when the queue is empty.
        ASSERT_TRUE(dm.wait_until_written());
        EXPECT_EQ(device.screen_image(), filled(c.size, Qt::black).convertToFormat(QImage::Format_RGB888))
            << "the whole screen black";
        // Counts complete pictures, not reports: the black one must be drawn exactly once.
        ASSERT_EQ(device.screen_images_shown(), 1);
        if (c.whole.isValid()) {
            EXPECT_EQ(device.screen_regions(), std::vector<QRect>{c.whole});
        }
        const QImage picture = quarters(c.size.width(), c.size.height());
        dm.set_screen_image(picture);
        ASSERT_TRUE(dm.wait_until_written());
        expect_same_quarters(device.screen_image(), picture);
        // The simulated deck turns its picture back for viewing; the raw bytes show what was
        // really sent, 100 x 1200 for the Plus XL.
        EXPECT_EQ(decode_jpeg(device.screen_image_bytes()).size(), c.pid == PLUS_XL ? c.size.transposed() : c.size);
        // Any other size is scaled to the screen.
        dm.set_screen_image(quarters(40, 40));
        ASSERT_TRUE(dm.wait_until_written());
        // The square picture is stretched to fill the screen, not fitted with bars, so its
        // quarters cover the same areas as those of the full-size picture and the same comparison
        // holds.
        expect_same_quarters(device.screen_image(), picture);
        dm.disconnect();
        // Size and counts stay known with no deck connected; the empty size belongs to a manager
        // that has never had a deck with a screen.
        EXPECT_EQ(dm.screen_size(), c.size) << "kept after disconnect";
        EXPECT_EQ(dm.dial_count(), c.dials);
        EXPECT_EQ(device.protocol_errors(), std::vector<std::string>());
    }
}

TEST_F(DeckScreenTest, DeckWithoutScreenDialsOrSensors) {
    SimulatedDeck& device = sim.add_deck(MK2, "AL12K1A01234");
    DeckManager dm;
    EXPECT_TRUE(dm.screen_size().isEmpty()) << "before any connection";
    ASSERT_TRUE(dm.connect());
    ASSERT_TRUE(dm.wait_until_written());
    EXPECT_TRUE(dm.screen_size().isEmpty());
    EXPECT_EQ(dm.dial_count(), 0);
    EXPECT_EQ(dm.sensor_count(), 0);
    // Drops the traffic of the connection, so whatever is recorded from here on comes from the two
    // calls below.
    device.clear_records();
    // Both calls must be harmless on such a deck: no exception and no report of either kind, so
    // callers need not ask first what the deck has.
    dm.set_screen_image(filled({800, 100}, Qt::red));
    dm.set_sensor_color(0, Qt::red);
    ASSERT_TRUE(dm.wait_until_written());
    EXPECT_TRUE(device.output_reports().empty());
    EXPECT_TRUE(device.feature_reports_sent().empty());
    EXPECT_EQ(device.protocol_errors(), std::vector<std::string>());
}

// The deck keeps nothing after a reset: the writer draws the last picture and the sensor lights again.
TEST_F(DeckScreenTest, AResetRedrawsTheScreenAndTheSensorLights) {
    SimulatedDeck& device = sim.add_deck(NEO, "NEO000000001");
    // Drives the writer without a manager, so the one reset counted below is the one asked for
    // here. The simulation holds a single deck, hence front().
    auto deck = StreamDeck::enumerate().front();
    deck->open();
    DeckWriter writer(deck, {});
    writer.set_screen_image(filled({248, 58}, Qt::red));
    writer.set_sensor_color(1, QColor(0, 255, 0));
    // The picture and the light must have reached the deck before the reset; otherwise seeing them
    // afterwards would not prove a redraw.
    ASSERT_TRUE(writer.wait_idle(5s));
    ASSERT_TRUE(shows(device.screen_image(), Qt::red));
    writer.reset();
    ASSERT_TRUE(writer.wait_idle(5s));
    EXPECT_EQ(device.reset_count(), 1);
    EXPECT_TRUE(shows(device.screen_image(), Qt::red));
    EXPECT_EQ(device.sensor_color(1), QColor(0, 255, 0));
    // No colour at all differs from black: the writer restores the lights it was given and invents
    // none for the others.
    EXPECT_EQ(device.sensor_color(0), std::nullopt) << "a light never set stays as the reset left it";
    EXPECT_EQ(device.protocol_errors(), std::vector<std::string>());
}

// The reset at connection waits for the device: a picture asked for meanwhile is drawn after it, not wiped by it.
TEST_F(DeckScreenTest, PictureAskedForDuringTheConnectionsResetIsShown) {
    SimulatedDeck& device = sim.add_deck(PLUS, "PLUS00000001");
    // The reset goes out as a feature report, so stalling those before connecting holds the writer
    // inside the reset.
    device.stall(SimCall::SendFeature);
    DeckManager dm;
    ASSERT_TRUE(dm.connect());
    // Waits until the writer really is in the reset, so the picture below is asked for in the
    // middle of it and not before or after.
    ASSERT_TRUE(wait_until([&] { return device.stalled_calls() == 1; }));
    dm.set_screen_image(filled({800, 100}, Qt::blue));
    device.unstall();
    ASSERT_TRUE(dm.wait_until_written());
    EXPECT_TRUE(shows(device.screen_image(), Qt::blue));
    // Black and blue wait in the same place while the reset lasts, and the later one replaces the
    // earlier, so one picture is drawn, not two.
    EXPECT_EQ(device.screen_images_shown(), 1) << "the newest picture took the black one's place";
}

// A deck that stops taking writes holds no caller; once it takes them again, the picture is written in one run
// with no key report in between, and the newest picture wins.
TEST_F(DeckScreenTest, StalledDeckDoesNotBlockAndTheNewestPictureWins) {
    SimulatedDeck& device = sim.add_deck(PLUS, "PLUS00000001");
    DeckManager dm;
    ASSERT_TRUE(dm.connect());
    // Lets the black picture finish first; the count of two further down includes it.
    ASSERT_TRUE(dm.wait_until_written());
    device.stall(SimCall::Write);
    // Gives the writer something to get stuck on. With it held inside this key's write, everything
    // asked for next has to queue.
    dm.set_key_image(0, filled({120, 120}, Qt::white));
    ASSERT_TRUE(wait_until([&] { return device.stalled_calls() == 1; }));
    // Runs on a thread of its own so that a call waiting for the device shows up as a timeout in
    // the test thread.
    auto calls = std::async(std::launch::async, [&] {
        for (QColor colour : {Qt::red, Qt::green, Qt::yellow, Qt::blue}) {
            dm.set_screen_image(filled({800, 100}, colour));
            // Fills the queue with the seven other keys as well, so there are key reports that
            // could slip in between the strip's chunks.
            for (int key = 1; key < 8; ++key)
                dm.set_key_image(key, filled({120, 120}, colour));
        }
    });
    ASSERT_EQ(calls.wait_for(2s), std::future_status::ready) << "set_screen_image waited for the device";
    // Clears the recorded reports but not the count of pictures shown, which is why the
    // expectation below is still two.
    device.clear_records();
    device.unstall();
    ASSERT_TRUE(dm.wait_until_written());
    EXPECT_TRUE(shows(device.screen_image(), Qt::blue));
    EXPECT_EQ(device.screen_images_shown(), 2) << "the black one at connection, then only the newest";
    // The reports as they went out: the strip's from its chunk 0 to its last without anything between.
    const auto reports = device.output_reports();
    // Starting at the size means no strip report found yet; the ASSERT after the loop catches that
    // before either index is used.
    std::size_t first = reports.size(), last = 0;
    for (std::size_t i = 0; i < reports.size(); ++i)
        if (reports[i][1] == 0x0C) {
            first = std::min(first, i);
            last = i;
        }
    ASSERT_LT(first, reports.size());
    EXPECT_EQ(u16_at(reports[first], 11), 0);
    EXPECT_EQ(reports[last][10], 0x01);
    // The last chunk's index equals the distance between the two positions only if nothing came
    // between. Chunks 0 to 3 at positions 5 to 8 give 3 = 8 - 5; one key report among them would
    // make the distance 4.
    EXPECT_EQ(u16_at(reports[last], 11), last - first);
    EXPECT_EQ(device.protocol_errors(), std::vector<std::string>());
}

TEST_F(DeckScreenTest, NeoSensorLightsAreFeatureReports) {
    SimulatedDeck& device = sim.add_deck(NEO, "NEO000000001");
    DeckManager dm;
    ASSERT_TRUE(dm.connect());
    ASSERT_TRUE(dm.wait_until_written());
    // The connection's reset is a feature report too and would otherwise be counted with the
    // lights.
    device.clear_records();
    dm.set_sensor_color(0, QColor(255, 0, 0));
    dm.set_sensor_color(1, QColor(0, 255, 0));
    // There is no sensor 2. The request must end in a log line, neither thrown at the caller nor
    // sent, so two reports are expected below and not three.
    dm.set_sensor_color(2, QColor(0, 0, 255));
    ASSERT_TRUE(dm.wait_until_written());
    EXPECT_EQ(device.sensor_color(0), QColor(255, 0, 0));
    EXPECT_EQ(device.sensor_color(1), QColor(0, 255, 0));
    const auto sent = device.feature_reports_sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], reports::sensor_color_report(model(NEO), 0, 255, 0, 0));
    EXPECT_EQ(sent[1], reports::sensor_color_report(model(NEO), 1, 0, 255, 0));
    EXPECT_TRUE(logs.contains("Error setting sensor 2 colour"));
    // Off: black. And the spacing of feature reports holds (the simulation reports a report too close to another).
    dm.set_sensor_color(0, Qt::black);
    ASSERT_TRUE(dm.wait_until_written());
    EXPECT_EQ(device.sensor_color(0), QColor(0, 0, 0));
    EXPECT_EQ(device.protocol_errors(), std::vector<std::string>());
}

// Dial, strip and sensor reports reach on_input on the reading thread, logged at DEBUG; keys still go to
// on_key_press alone.
TEST_F(DeckScreenTest, InputReportsReachOnInput) {
    SimulatedDeck& plus = sim.add_deck(PLUS, "PLUS00000001");
    DeckManager dm;
    ASSERT_TRUE(dm.connect());
    Inputs inputs;
    dm.on_input = inputs.receiver();
    // Atomic because the callback counts on another thread while the test polls it.
    std::atomic<int> keys{0};
    dm.on_key_press = [&](int, bool) { ++keys; };
    // One report with two turned dials has to arrive as two inputs, in dial order; the two dials
    // at 0 give none.
    plus.turn_dials({1, 0, 0, -2});
    plus.press_dial(0);
    plus.release_dial(0);
    plus.tap_strip({412, 57});
    plus.long_press_strip({10, 20});
    plus.swipe_strip({700, 50}, {100, 60});
    plus.press(5);
    // Seven inputs: two turns, press, release, tap, long press and swipe. The key goes to its own
    // callback, so it is awaited separately and is missing from the list.
    ASSERT_TRUE(wait_until([&] { return inputs.size() >= 7 && keys == 1; }));
    using K = DeckInput::Kind;
    const std::vector<DeckInput> expected{
        {K::DialTurned, 0, 1, {}, {}},
        {K::DialTurned, 3, -2, {}, {}},
        {K::DialPressed, 0, 0, {}, {}},
        {K::DialReleased, 0, 0, {}, {}},
        {K::StripTapped, 0, 0, {412, 57}, {}},
        {K::StripLongPressed, 0, 0, {10, 20}, {}},
        {K::StripSwiped, 0, 0, {700, 50}, {100, 60}},
    };
    {
        std::lock_guard lock(inputs.mutex);
        EXPECT_EQ(inputs.list, expected);
        // The receiver must be ready to run off the caller's thread, which is why it locks.
        EXPECT_NE(inputs.thread, std::this_thread::get_id());
    }
    for (const char* line : {"Dial 3 turned by -2", "Dial 0 pressed", "Dial 0 released", "Strip tapped at (412, 57)",
                             "Strip long-pressed at (10, 20)", "Strip swiped from (700, 50) to (100, 60)"})
        EXPECT_TRUE(logs.has("DEBUG", line)) << line;
    dm.disconnect();
    // The deck still moves but nobody may be told. Absence can only be seen by waiting, so the
    // poll is expected to run out its 200 ms.
    plus.turn_dial(1, 1);
    EXPECT_FALSE(wait_until([&] { return inputs.size() > 7; }, 200ms)) << "nothing after disconnect";
}

TEST_F(DeckScreenTest, NeoSensorsReachOnInputAndAreNoKeys) {
    SimulatedDeck& neo = sim.add_deck(NEO, "NEO000000001");
    DeckManager dm;
    ASSERT_TRUE(dm.connect());
    Inputs inputs;
    dm.on_input = inputs.receiver();
    std::mutex m;
    std::vector<std::pair<int, bool>> keys;
    dm.on_key_press = [&](int key, bool pressed) {
        std::lock_guard lock(m);
        keys.emplace_back(key, pressed);
    };
    neo.set_sensor(0, true);
    // Pressed while sensor 0 is held. Its state byte is the last before the sensors', so an offset
    // wrong by one would show up as a key or sensor event too many.
    neo.press(7);
    neo.set_sensor(0, false);
    neo.set_sensor(1, true);
    ASSERT_TRUE(wait_until([&] { return inputs.size() >= 3; }));
    using K = DeckInput::Kind;
    {
        std::lock_guard lock(inputs.mutex);
        EXPECT_EQ(inputs.list, (std::vector<DeckInput>{{K::SensorPressed, 0, 0, {}, {}},
                                                       {K::SensorReleased, 0, 0, {}, {}},
                                                       {K::SensorPressed, 1, 0, {}, {}}}));
    }
    std::lock_guard lock(m);
    // One entry exactly: sensors reported as keys 8 and 9 would appear here.
    EXPECT_EQ(keys, (std::vector<std::pair<int, bool>>{{7, true}}));
    EXPECT_TRUE(logs.has("DEBUG", "Sensor 1 pressed"));
}
