// The bytes of each protocol family: image report headers and paging, BMP headers and pixel order, feature
// reports, serial and firmware replies, key-state reports.
#include "streamdeck/models.h"
#include "streamdeck/reports.h"

#include <gtest/gtest.h>

#include <set>

using namespace keyvane::streamdeck;

namespace {

// A null result from find_model becomes an exception, which GoogleTest reports as a failure of the
// running test. Callers can therefore use the reference without a check of their own.
const Model& model(uint16_t pid) {
    const Model* m = find_model(pid);
    if (!m)
        throw std::runtime_error("no model");
    return *m;
}

// Reads four bytes with the lowest first: 36 4B 00 00 gives 0x4B36 = 19254. The top byte is
// widened to unsigned before its shift, because as a plain int a value of 0x80 or more would run
// into the sign bit. Nothing checks the range, so callers assert the buffer size first.
uint32_t u32(const std::vector<uint8_t>& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
uint16_t u16(const std::vector<uint8_t>& b, std::size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

// 7 shares no factor with 256, so the values repeat only after 256 bytes. A full page of 1016
// bytes is no multiple of that, so swapped, repeated or shifted pages change the joined bytes and
// fail the comparison.
std::vector<uint8_t> counting_bytes(std::size_t n) {
    std::vector<uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(i * 7 + 1);
    return v;
}

// Every pixel different: (x, y) -> (3x, 3y, x + y).
QImage gradient(int n) {
    // The products wrap from 86 on (3 * 86 = 258 becomes 2), yet 3x mod 256 stays distinct for x
    // below 256. Pixels are thus unique up to 256 by 256, and a pixel found at a stored position
    // identifies its source coordinates.
    QImage img(n, n, QImage::Format_RGB888);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            img.setPixelColor(x, y, QColor(3 * x % 256, 3 * y % 256, (x + y) % 256));
    return img;
}

} // namespace

TEST(ModelTable, EveryDeckWithLcdKeysOnceAndNothingElse) {
    std::set<uint16_t> ids;
    for (const Model& m : all_models()) {
        // insert reports false in second when the id is already there. The set comparison after
        // the loop can't see duplicates, so they have to be caught here.
        EXPECT_TRUE(ids.insert(m.product_id).second) << m.name;
        EXPECT_EQ(m.key_count(), m.rows * m.columns);
    }
    const std::set<uint16_t> expected{0x0060, 0x0063, 0x0090, 0x00B3, 0x00B8, 0x006D, 0x0080, 0x00A5,
                                      0x00B9, 0x006C, 0x008F, 0x00BA, 0x009A, 0x0084, 0x00C6};
    // Set equality fails in both directions, for a model missing from the table and for one added
    // without being listed here.
    EXPECT_EQ(ids, expected);
    EXPECT_EQ(find_model(0x0086), nullptr);  // the Pedal has no LCD keys
    EXPECT_EQ(model(0x009A).key_count(), 8); // the Neo's sensors are not keys
    EXPECT_EQ(model(0x0084).key_count(), 8);
    EXPECT_EQ(model(0x00C6).columns, 9);
}

TEST(ImageReports, Gen2HeaderAndPaging) {
    const Model& xl = model(0x006C);
    // 1016 bytes of payload per page: 2032 fills exactly two pages and must not produce an empty third one.
    struct Case {
        std::size_t size;
        std::vector<std::size_t> pages;
    };
    // The sizes cover a partly filled single page, an exactly full one, two full ones and a short
    // tail: 2500 = 1016 + 1016 + 468.
    for (const Case& c :
         {Case{1000, {1000}}, Case{1016, {1016}}, Case{2032, {1016, 1016}}, Case{2500, {1016, 1016, 468}}}) {
        SCOPED_TRACE(c.size);
        const auto image = counting_bytes(c.size);
        const auto reports = reports::image_reports(xl, 17, image);
        // Must be an ASSERT, since the loop below uses the report index to read c.pages.
        ASSERT_EQ(reports.size(), c.pages.size());
        std::vector<uint8_t> joined;
        for (std::size_t p = 0; p < reports.size(); ++p) {
            const auto& r = reports[p];
            ASSERT_EQ(r.size(), 1024u);
            EXPECT_EQ(r[0], 0x02);
            EXPECT_EQ(r[1], 0x07);
            EXPECT_EQ(r[2], 17);
            // The last-page flag is set on the final report alone; a single-page image carries it
            // on page 0.
            EXPECT_EQ(r[3], p + 1 == reports.size() ? 1 : 0);
            // The length field counts payload without padding, low byte first: 468 is stored as D4
            // 01.
            EXPECT_EQ(u16(r, 4), c.pages[p]);
            EXPECT_EQ(u16(r, 6), p);
            joined.insert(joined.end(), r.begin() + 8, r.begin() + 8 + static_cast<long>(c.pages[p]));
            // What follows the payload must be zero, 548 bytes after a tail of 468. On a full page
            // the range is empty and all_of returns true.
            EXPECT_TRUE(
                std::all_of(r.begin() + 8 + static_cast<long>(c.pages[p]), r.end(), [](uint8_t b) { return b == 0; }));
        }
        EXPECT_EQ(joined, image);
    }
}

TEST(ImageReports, MiniPagesAreFullLengthWithOneBasedKey) {
    const Model& mini = model(0x0063);
    const auto bmp = reports::to_native_format(mini, gradient(80));
    // 54 header bytes plus 80 * 80 * 3 = 19200 pixel bytes.
    ASSERT_EQ(bmp.size(), 19254u);
    const auto reports = reports::image_reports(mini, 0, bmp);
    ASSERT_EQ(reports.size(), 20u); // 19 full pages of 1008 and one of 102
    std::vector<uint8_t> joined;
    for (std::size_t p = 0; p < reports.size(); ++p) {
        const auto& r = reports[p];
        ASSERT_EQ(r.size(), 1024u) << "page " << p; // the last page too
        // Comparing the whole 16-byte header also pins the bytes that must stay zero. Here the
        // page number in byte 2 counts from 0 and the last-page flag sits in byte 4.
        const std::vector<uint8_t> header(r.begin(), r.begin() + 16);
        std::vector<uint8_t> expected(16, 0);
        expected[0] = 0x02;
        expected[1] = 0x01;
        expected[2] = static_cast<uint8_t>(p);
        expected[4] = p == 19 ? 1 : 0;
        expected[5] = 1; // key 0 is sent as 1
        EXPECT_EQ(header, expected) << "page " << p;
        // This header has no length field, so the padding is joined as well: 20 * 1008 = 20160
        // bytes, of which the last 906 are filler. They are checked for zero and then cut off
        // before the comparison with the image.
        joined.insert(joined.end(), r.begin() + 16, r.end());
    }
    EXPECT_TRUE(std::all_of(joined.begin() + 19254, joined.end(), [](uint8_t b) { return b == 0; }));
    joined.resize(bmp.size());
    EXPECT_EQ(joined, bmp);
    EXPECT_EQ(reports::image_reports(mini, 5, bmp)[0][5], 6);
}

TEST(ImageReports, OriginalTwoHalvesMirroredKey) {
    const Model& original = model(0x0060);
    const auto bmp = reports::to_native_format(original, gradient(72));
    ASSERT_EQ(bmp.size(), 15606u);
    // Key 0 (top left) is the device's key 4 (rows count from the right), sent one-based.
    const auto reports = reports::image_reports(original, 0, bmp);
    // 15606 bytes are split into two equal halves of 7803, although a report of 8191 bytes would
    // have room for 8175 after its header. The remaining 372 bytes are zero.
    ASSERT_EQ(reports.size(), 2u);
    for (int p = 0; p < 2; ++p) {
        const auto& r = reports[p];
        ASSERT_EQ(r.size(), 8191u);
        std::vector<uint8_t> expected(16, 0);
        expected[0] = 0x02;
        expected[1] = 0x01;
        // Unlike the Mini, page numbers start at 1 here, while byte 4 is still the last-page flag:
        // 0 for the first half, 1 for the second.
        expected[2] = static_cast<uint8_t>(p + 1);
        expected[4] = static_cast<uint8_t>(p);
        expected[5] = 5;
        EXPECT_EQ(std::vector<uint8_t>(r.begin(), r.begin() + 16), expected);
        EXPECT_TRUE(std::equal(r.begin() + 16, r.begin() + 16 + 7803, bmp.begin() + p * 7803));
        EXPECT_TRUE(std::all_of(r.begin() + 16 + 7803, r.end(), [](uint8_t b) { return b == 0; }));
    }
    // Key 7 is row 1, column 2. Mirroring leaves the middle column in place, so the sent value is
    // 5 + 2 + 1 = 8.
    EXPECT_EQ(reports::image_reports(original, 7, bmp)[0][5], 1 * 5 + (4 - 2) + 1);
    // Key 14 is row 2, column 4, which mirrors to column 0: 10 + 0 + 1 = 11.
    EXPECT_EQ(reports::image_reports(original, 14, bmp)[0][5], 10 + 1);
}

// Key indexes start at 0, so an index equal to the key count is the first invalid one, as with 6
// on the six-key Mini. Negative values must be refused too, before the key is narrowed to a header
// byte.
TEST(ImageReports, KeyOutOfRangeIsAnError) {
    const auto bytes = counting_bytes(100);
    EXPECT_THROW(reports::image_reports(model(0x0080), 15, bytes), StreamDeckError);
    EXPECT_THROW(reports::image_reports(model(0x0080), -1, bytes), StreamDeckError);
    EXPECT_THROW(reports::image_reports(model(0x0063), 6, bytes), StreamDeckError);
}

TEST(NativeFormat, BmpHeaderFields) {
    struct Case {
        uint16_t pid;
        int n;
        uint32_t ppm;
    };
    for (const Case c : {Case{0x0060, 72, 3780}, Case{0x0063, 80, 2835}, Case{0x00B8, 80, 2835}}) {
        SCOPED_TRACE(c.pid);
        const auto bmp = reports::to_native_format(model(c.pid), gradient(c.n));
        // Rows need no padding to the four-byte boundary BMP demands, because 72 * 3 = 216 and 80
        // * 3 = 240 are both multiples of four. A key size without that property would break this
        // formula.
        const uint32_t pixels = static_cast<uint32_t>(c.n * c.n * 3);
        ASSERT_EQ(bmp.size(), 54 + pixels);
        EXPECT_EQ(bmp[0], 'B');
        EXPECT_EQ(bmp[1], 'M');
        EXPECT_EQ(u32(bmp, 2), 54 + pixels);
        EXPECT_EQ(u32(bmp, 6), 0u);
        // Pixel data starts at 54: a 14-byte file header followed by the 40-byte info header whose
        // size is checked next.
        EXPECT_EQ(u32(bmp, 10), 54u);
        EXPECT_EQ(u32(bmp, 14), 40u);
        EXPECT_EQ(u32(bmp, 18), static_cast<uint32_t>(c.n));
        EXPECT_EQ(u32(bmp, 22), static_cast<uint32_t>(c.n)); // positive height: bottom-up
        EXPECT_EQ(u16(bmp, 26), 1);
        EXPECT_EQ(u16(bmp, 28), 24);
        EXPECT_EQ(u32(bmp, 30), 0u);
        EXPECT_EQ(u32(bmp, 34), pixels);
        // The resolution in pixels per metre differs by model, 3780 for the Original and 2835 for
        // the others tested here, and is the same in both directions.
        EXPECT_EQ(u32(bmp, 38), c.ppm);
        EXPECT_EQ(u32(bmp, 42), c.ppm);
        EXPECT_EQ(u32(bmp, 46), 0u);
        EXPECT_EQ(u32(bmp, 50), 0u);
    }
}

// The stored pixel order seen from the raw bytes, as the hardware reads them.
TEST(NativeFormat, BmpPixelOrderPerModel) {
    // The index counts pixels in stored order, not picture coordinates. On the Original, index 72
    // is byte 54 + 216 = 270, the start of the second stored row.
    const auto pixel = [](const std::vector<uint8_t>& bmp, std::size_t i) {
        const std::size_t at = 54 + 3 * i;
        return QColor(bmp[at + 2], bmp[at + 1], bmp[at]); // stored B, G, R
    };
    {
        // Original: rows from the picture's top row down, each row from right to left.
        const QImage s = gradient(72);
        // As the header declares bottom-up rows, an ordinary BMP viewer would show this data
        // turned by 180 degrees.
        const auto bmp = reports::to_native_format(model(0x0060), s);
        EXPECT_EQ(pixel(bmp, 0), s.pixelColor(71, 0));
        EXPECT_EQ(pixel(bmp, 1), s.pixelColor(70, 0));
        EXPECT_EQ(pixel(bmp, 72), s.pixelColor(71, 1));
        EXPECT_EQ(pixel(bmp, 72 * 72 - 1), s.pixelColor(0, 71));
    }
    {
        // Mini: stored row k is the picture's column N-1-k, top to bottom.
        const QImage s = gradient(80);
        // Read as a bottom-up BMP, this is the picture mirrored along its main diagonal: the
        // top-left corner stays put and the top-right one moves to the bottom left.
        const auto bmp = reports::to_native_format(model(0x0063), s);
        EXPECT_EQ(pixel(bmp, 0), s.pixelColor(79, 0));
        EXPECT_EQ(pixel(bmp, 1), s.pixelColor(79, 1));
        EXPECT_EQ(pixel(bmp, 80), s.pixelColor(78, 0));
        EXPECT_EQ(pixel(bmp, 80 * 80 - 1), s.pixelColor(0, 79));
    }
}

TEST(NativeFormat, Gen2IsBaselineJpegOfKeySizeAndAbsentIsBlack) {
    for (uint16_t pid : {0x0080, 0x006C, 0x0084, 0x00C6}) {
        const Model& m = model(pid);
        SCOPED_TRACE(m.name);
        const auto jpeg = reports::to_native_format(m, gradient(m.image_size));
        ASSERT_GT(jpeg.size(), 4u);
        EXPECT_EQ(jpeg[0], 0xFF);
        EXPECT_EQ(jpeg[1], 0xD8);
        bool baseline = false, progressive = false;
        // Looks for the frame markers FF C0 (baseline) and FF C2 (progressive). Compressed scan
        // data can't imitate them, because JPEG stores a zero after each FF data byte there.
        for (std::size_t i = 0; i + 1 < jpeg.size(); ++i) {
            baseline |= jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0;
            progressive |= jpeg[i] == 0xFF && jpeg[i + 1] == 0xC2;
        }
        EXPECT_TRUE(baseline);
        EXPECT_FALSE(progressive);
        const QImage back = QImage::fromData(jpeg.data(), static_cast<int>(jpeg.size()), "JPEG");
        EXPECT_EQ(back.size(), QSize(m.image_size, m.image_size));
        // A null QImage stands for a key without a picture. The temporary vector behind data()
        // lives until the full expression ends, so it is still valid while fromData decodes. The
        // size comes from a second conversion, which relies on equal input giving equal length.
        const QImage black = QImage::fromData(reports::to_native_format(m, QImage()).data(),
                                              static_cast<int>(reports::to_native_format(m, QImage()).size()));
        ASSERT_FALSE(black.isNull());
        // JPEG is lossy, so the centre only has to be nearly black.
        EXPECT_LT(qGray(black.pixel(m.image_size / 2, m.image_size / 2)), 8);
    }
}

TEST(NativeFormat, OffSizeImagesAreScaledToTheKey) {
    const Model& m = model(0x0063);
    // Neither square nor 24-bit, so the conversion has to change both the dimensions and the pixel
    // format to reach 19254 bytes.
    QImage big(200, 100, QImage::Format_ARGB32);
    big.fill(QColor(10, 200, 30));
    const auto bmp = reports::to_native_format(m, big);
    ASSERT_EQ(bmp.size(), 19254u);
    // The solid fill makes the result independent of pixel order, and BMP is lossless, so the
    // value must match exactly. Offset 1 within a B, G, R triple is green.
    EXPECT_EQ(bmp[54 + 3 * 500 + 1], 200); // green channel of some pixel
}

TEST(FeatureReports, ResetAndBrightnessBytes) {
    // Reports have a fixed length, and vector equality compares the size too, so a missing or
    // surplus padding byte fails.
    const auto padded = [](std::vector<uint8_t> head, std::size_t length) {
        head.resize(length, 0);
        return head;
    };
    for (uint16_t pid : {0x006D, 0x0080, 0x006C, 0x009A, 0x0084, 0x00C6}) {
        const Model& m = model(pid);
        SCOPED_TRACE(m.name);
        EXPECT_EQ(reports::reset_report(m), padded({0x03, 0x02}, 32));
        EXPECT_EQ(reports::brightness_report(m, 70), padded({0x03, 0x08, 70}, 32));
    }
    for (uint16_t pid : {0x0060, 0x0063, 0x0090, 0x00B3, 0x00B8}) {
        const Model& m = model(pid);
        SCOPED_TRACE(m.name);
        EXPECT_EQ(reports::reset_report(m), padded({0x0B, 0x63, 0x00}, 17));
        EXPECT_EQ(reports::brightness_report(m, 35), padded({0x05, 0x55, 0xAA, 0xD1, 0x01, 35}, 17));
    }
    // Brightness is clamped to 0..100. A plain cast to a byte would turn -5 into 251.
    EXPECT_EQ(reports::brightness_report(model(0x0080), 250)[2], 100);
    EXPECT_EQ(reports::brightness_report(model(0x0080), -5)[2], 0);
}

TEST(FeatureReports, SerialAndFirmwareReplies) {
    const auto reply = [](std::vector<uint8_t> head, std::size_t length) {
        head.resize(length, 0);
        return head;
    };
    // Copies by the string's own length, so a NUL inside the text survives into the reply.
    const auto bytes = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
    const auto cat = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const Model& gen2 = model(0x008F);
    const Model& gen1 = model(0x0063);
    struct Case {
        const Model* m;
        std::vector<uint8_t> data;
        std::string serial;
    };
    // For gen2, byte 1 is the text length and the text starts at byte 2; for gen1 it starts at
    // byte 5. A 12-character gen1 serial fills the 17-byte reply to its end (5 + 12), leaving no
    // terminator, so the buffer size must stop the parser. The last case shows that a control byte
    // such as 0x01 ends the text as well.
    const std::vector<Case> serials{
        {&gen2, reply(cat({0x06, 12}, bytes("CL26L3A00447")), 32), "CL26L3A00447"},
        {&gen2, reply(cat({0x06, 14}, bytes("A00SA3242TF1KF")), 32), "A00SA3242TF1KF"},
        // The length byte counts; a NUL or the end of the buffer ends the text early.
        {&gen2, reply(cat({0x06, 12}, bytes("AB12CD34EF56XX")), 32), "AB12CD34EF56"},
        {&gen2, reply(cat({0x06, 14}, bytes(std::string("AB12\0CD", 7))), 32), "AB12"},
        {&gen2, cat({0x06, 14}, bytes("AB12CD")), "AB12CD"},
        {&gen1, reply(cat({0x03, 0x0C, 0x01, 0x00, 0x00}, bytes("BL22L2B09174")), 17), "BL22L2B09174"},
        {&gen1, reply(cat({0x03, 0x0C, 0x01, 0x00, 0x00}, bytes("BL22L2B09174AB")), 32), "BL22L2B09174AB"},
        {&gen1, reply(cat(cat({0x03, 0, 0, 0, 0}, bytes("BL22")), {0x01, 'X'}), 17), "BL22"},
    };
    for (const auto& c : serials)
        EXPECT_EQ(reports::parse_serial(*c.m, c.data.data(), c.data.size()), c.serial);

    // Gen2 version text starts at byte 6, and the four bytes before it must not leak into the
    // result. Byte 1 holds 12 although the text has 8 characters; the string ends where the zero
    // padding begins.
    const auto fw2 = reply(cat({0x05, 0x0C, 0x12, 0x34, 0x56, 0x78}, bytes("1.05.009")), 32);
    EXPECT_EQ(reports::parse_firmware(gen2, fw2.data(), fw2.size()), "1.05.009");
    // For gen1 the version starts at byte 5, the same offset as the serial.
    const auto fw1 = reply(cat({0x04, 0x0C, 0, 0, 0}, bytes("2.01.002")), 17);
    EXPECT_EQ(reports::parse_firmware(gen1, fw1.data(), fw1.size()), "2.01.002");
}

TEST(KeyReports, DecodedInKeyOrderPerFamily) {
    {
        // Original: byte 1 is the top-right key.
        std::vector<uint8_t> r(17, 0);
        r[0] = 0x01;
        r[1] = 1;     // row 0, column 4 -> key 4
        r[1 + 9] = 1; // row 1, column 0 -> key 5
        const auto s = reports::parse_key_states(model(0x0060), r.data(), r.size());
        // The parser's result is empty for anything that isn't a key report, so it is asserted
        // before being dereferenced.
        ASSERT_TRUE(s);
        std::vector<uint8_t> expected(15, 0);
        expected[4] = expected[5] = 1;
        EXPECT_EQ(*s, expected);
        // The 16-byte form (id + 15 keys) is a key report too; shorter is not.
        EXPECT_TRUE(reports::parse_key_states(model(0x0060), r.data(), 16));
        EXPECT_FALSE(reports::parse_key_states(model(0x0060), r.data(), 15));
    }
    {
        std::vector<uint8_t> r(65, 0);
        r[0] = 0x01;
        // The Mini's states follow the id directly and aren't mirrored: byte 3 is key 2. The bytes
        // after the sixth state are ignored.
        r[1 + 2] = 1;
        const auto s = reports::parse_key_states(model(0x0063), r.data(), r.size());
        ASSERT_TRUE(s);
        EXPECT_EQ(*s, (std::vector<uint8_t>{0, 0, 1, 0, 0, 0}));
    }
    {
        // Neo: 8 keys and 2 touch sensors; the sensors are not keys.
        std::vector<uint8_t> r(512, 0);
        r[0] = 0x01;
        // Byte 2 is the number of states that follow from byte 4 on. It may exceed the key count,
        // and the result is still cut to the model's 8 keys.
        r[2] = 10;
        r[4 + 7] = 1;
        r[4 + 8] = r[4 + 9] = 1;
        const auto s = reports::parse_key_states(model(0x009A), r.data(), r.size());
        ASSERT_TRUE(s);
        EXPECT_EQ(*s, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 1}));
    }
    {
        // Plus: dial and touch strip reports share the id and are no key reports.
        std::vector<uint8_t> r(512, 1);
        r[0] = 0x01;
        // Byte 1 tells the report kinds apart; it is 0 in the Neo key report above.
        for (uint8_t command : {0x02, 0x03}) {
            r[1] = command;
            EXPECT_FALSE(reports::parse_key_states(model(0x0084), r.data(), r.size()));
        }
        std::vector<uint8_t> wrong_id(512, 0);
        wrong_id[0] = 0x02;
        EXPECT_FALSE(reports::parse_key_states(model(0x0084), wrong_id.data(), wrong_id.size()));
        // The buffer itself is long enough for 8 states, so it is the announced count that rules
        // this report out. No partial result is returned.
        std::vector<uint8_t> too_few(512, 0);
        too_few[0] = 0x01;
        too_few[2] = 4; // fewer states than keys
        EXPECT_FALSE(reports::parse_key_states(model(0x0084), too_few.data(), too_few.size()));
    }
}
