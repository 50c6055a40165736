/*
 * Checks image decoding, saving and alpha conversion against Python's PIL, command-line tools and
 * hand-built files. Input bytes come from the PngSuite folder, from PIL or from the small PNG and
 * BMP builders here, and pass through one decode helper that turns the result into straight RGBA
 * for comparison. Refusals are told apart by the status number in the debug log, so the fixture
 * points that log at a file before an image is loaded. Saving runs the other way, from a
 * premultiplied bitmap to a file that PIL and the decoder must both read as the same straight
 * pixels.
 */
#include "docs/image.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/memstream.h"
#include "support/core_fixture.h"

namespace {

// Callers add a space, a mode (expect, fixtures or pixel) and its arguments to this prefix.
const std::string kPil =
    std::string("/usr/bin/python3 ") + HOST_SOURCE_DIR + "/tests/docs/image_pil.py";
const std::string kPngSuite = std::string(HOST_TESTDATA_DIR) + "/PngSuite/png";

// After a refused load ok is 0, the sizes stay 0 and rgba stays empty.
struct Decoded {
    int ok = 0;
    int32_t width = 0, height = 0;
    std::string rgba;  // straight R, G, B, A, as PIL gives them
};

// What PIL gave for each file of a folder (image_pil.py's manifest).
struct PilResult {
    bool ok = false;
    int32_t width = 0, height = 0;
    std::string rgba;
};

// An entry is a name and a state, followed by width and height when the state is ok; the pixels
// lie beside the manifest in a file named after the image with .rgba added. Reading goes by white
// space, so names must not contain blanks.
std::map<std::string, PilResult> ReadManifest(const std::string &dir) {
    std::map<std::string, PilResult> results;
    std::istringstream lines(CoreTest_ReadFile(dir + "/manifest"));
    std::string name, state;
    while (lines >> name >> state) {
        // The entry is made before the state is looked at. A file PIL could not read is therefore
        // present with ok false, which CompareWithPil can tell from a file missing in the
        // manifest.
        PilResult &result = results[name];
        if (state == "ok") {
            lines >> result.width >> result.height;
            result.ok = true;
            result.rgba = CoreTest_ReadFile(dir + "/" + name + ".rgba");
        }
    }
    return results;
}

// The length in front counts the body alone, while the CRC covers the type and the body but not
// the length. A 13-byte body gives the length bytes 00 00 00 0D.
std::string Chunk(const char *type, const std::string &body) {
    std::string out;
    uint32_t length = (uint32_t)body.size();
    for (int i = 3; i >= 0; i--) out += (char)(length >> (8 * i));
    std::string typed = std::string(type, 4) + body;
    uLong crc = crc32(0, (const Bytef *)typed.data(), (uInt)typed.size());
    out += typed;
    for (int i = 3; i >= 0; i--) out += (char)(crc >> (8 * i));
    return out;
}

std::string BigEndian(uint32_t value) {
    std::string out;
    for (int i = 3; i >= 0; i--) out += (char)(value >> (8 * i));
    return out;
}

// compressBound gives the largest size the output can need. compress then replaces size with the
// number of bytes written, and the string is shortened to that.
std::string Deflate(const std::string &raw) {
    uLongf size = compressBound((uLong)raw.size());
    std::string out(size, '\0');
    compress((Bytef *)&out[0], &size, (const Bytef *)raw.data(), (uLong)raw.size());
    out.resize(size);
    return out;
}

// A PNG of the given header fields whose IDAT holds raw (filter bytes
// included) compressed, every CRC right.
std::string MakePng(uint32_t width, uint32_t height, uint8_t depth, uint8_t colour,
                    const std::string &raw, uint8_t interlace = 0) {
    // The fields are not checked against each other or against raw, which lets callers build
    // headers that contradict their data.
    std::string header = BigEndian(width) + BigEndian(height);
    header += (char)depth;
    header += (char)colour;
    // These two zero bytes are the compression and filter methods. With them the header has the 13
    // bytes that IHDR needs: 4 + 4 + 1 + 1 + 2 + 1.
    header += std::string(2, '\0');
    header += (char)interlace;
    return std::string("\x89PNG\r\n\x1a\n", 8) + Chunk("IHDR", header) +
           Chunk("IDAT", Deflate(raw)) + Chunk("IEND", "");
}

std::string LittleEndian(uint32_t value, int bytes = 4) {
    std::string out;
    for (int i = 0; i < bytes; i++) out += (char)(value >> (8 * i));
    return out;
}

// Rows in pixels must already be padded to a multiple of four bytes, as nothing is added here. A
// negative height keeps its bit pattern through the cast to uint32_t.
std::string MakeBmp(int32_t width, int32_t height, uint16_t bits, uint32_t compression,
                    const std::string &pixels) {
    // The info header adds up to the 40 bytes its first field states: 24 bytes of fields up to the
    // pixel size field's end, then 16 zero bytes.
    std::string info = LittleEndian(40) + LittleEndian((uint32_t)width) +
                       LittleEndian((uint32_t)height) + LittleEndian(1, 2) + LittleEndian(bits, 2) +
                       LittleEndian(compression) + LittleEndian((uint32_t)pixels.size()) +
                       std::string(16, '\0');
    // The pixels start at 54, which is the 14-byte file header plus the 40-byte info header.
    return "BM" + LittleEndian((uint32_t)(54 + pixels.size())) + LittleEndian(0) +
           LittleEndian(54) + info + pixels;
}

class ImageTest : public CoreTest {
   protected:
    ImageTest() : CoreTest(0, "platform") {}
    // One object serves all loads of a test, so each decode also runs on whatever the one before
    // it left behind, including a failed one.
    Image *Object = nullptr;
    std::string Dir;
    std::string LogPath;
    void SetUp() override {
        CoreTest::SetUp();
        // The library must be started before an image is created. TearDown goes the opposite way,
        // deleting the image before the shutdown.
        ASSERT_EQ(1, Image_Startup());
        ASSERT_EQ(1, Image_Create(&Object));
        Dir = CoreTest_TempDir("image");
        LogPath = Dir + "/host.developer.log";
        Debug_SetFlags(LogPath.c_str(), DEBUG_FILE);
    }
    void TearDown() override {
        Debug_SetFlags(nullptr, 0);
        Image_Delete(&Object);
        // Image_Delete is expected to clear the caller's pointer as well.
        EXPECT_EQ(nullptr, Object);
        Image_Shutdown();
        CoreTest::TearDown();
    }
    std::string Log() { return CoreTest_ReadFile(LogPath); }

    // Loads bytes into the shared object and copies the pixels out, so the result stays valid
    // after the next load. The checks inside are EXPECT ones because gtest's ASSERT macros cannot
    // be used in a function that returns a value.
    Decoded Decode(const std::string &bytes) {
        Decoded decoded;
        decoded.ok = Image_LoadFromMemory(Object, bytes.data(), (int32_t)bytes.size());
        if (!decoded.ok) {
            // Starting from -1 shows that a refused GetSize really writes 0 to the width and does
            // not just leave it alone.
            int32_t w = -1, h = -1;
            EXPECT_EQ(0, Image_GetSize(Object, &w, &h));
            EXPECT_EQ(0, w);
            return decoded;
        }
        EXPECT_EQ(1, Image_GetSize(Object, &decoded.width, &decoded.height));
        uint8_t *pixels = nullptr;
        int32_t count = 0;
        EXPECT_EQ(1, Image_GetPixels(Object, &pixels, &count));
        EXPECT_EQ(decoded.width * decoded.height * 4, count);
        // The rows are handed out with a bitmap file header lying directly in front of them in the
        // same memory, so stepping back by the header size must reach its BM letters.
        EXPECT_EQ(0, memcmp(pixels - IMAGE_PIXELSHEADERSIZE, "BM", 2));
        decoded.rgba.assign((const char *)pixels, (size_t)count);
        // Pixels arrive as B, G, R, A, so bytes 0 and 2 of each are swapped to match PIL. The
        // bytes 0 0 255 128 become 255 0 0 128, a half-transparent red.
        for (size_t i = 0; i + 3 < decoded.rgba.size(); i += 4)
            std::swap(decoded.rgba[i], decoded.rgba[i + 2]);
        EXPECT_EQ(1, Image_ReleasePixels(Object, &pixels, &count));
        EXPECT_EQ(nullptr, pixels);
        return decoded;
    }

    // Compares our decoding of each file with PIL's; files listed in refused
    // must fail with that status instead.
    void CompareWithPil(const std::vector<std::string> &paths,
                        const std::map<std::string, PilResult> &pil,
                        const std::map<std::string, int> &refused) {
        // A failing ASSERT in here leaves this helper, not the calling test, and so skips the
        // remaining files.
        for (const std::string &path : paths) {
            std::string name = path.substr(path.rfind('/') + 1);
            SCOPED_TRACE(name);
            Decoded ours = Decode(CoreTest_ReadFile(path));
            auto refusal = refused.find(name);
            // Refusals are looked up before PIL's result, because PIL may well have read a file
            // that is to be refused here.
            if (refusal != refused.end()) {
                EXPECT_EQ(0, ours.ok);
                EXPECT_NE(std::string::npos, Log().find("Failed to load image stream (" +
                                                        std::to_string(refusal->second) + ")\n"));
                continue;
            }
            auto expected = pil.find(name);
            ASSERT_NE(pil.end(), expected);
            ASSERT_TRUE(expected->second.ok);
            ASSERT_EQ(1, ours.ok);
            EXPECT_EQ(expected->second.width, ours.width);
            EXPECT_EQ(expected->second.height, ours.height);
            if (ours.rgba != expected->second.rgba) {
                // Only the place of the first difference is reported, not two whole images. Byte
                // 390 gives pixel 97, which in an image 96 wide is column 1 of row 1, both counted
                // from 0.
                size_t at = 0;
                while (at < ours.rgba.size() && ours.rgba[at] == expected->second.rgba[at]) at++;
                ADD_FAILURE() << "first difference at pixel " << at / 4;
            }
        }
    }

    std::string SaveFile(const char *name, const char *mime, const ImageBitmap &bitmap) {
        std::string path = Dir + "/" + name;
        EXPECT_EQ(1, Image_SaveBitmapToFile(path.c_str(), mime, &bitmap));
        return path;
    }
};

// An empty suffix matches every entry. The length is compared first because the subtraction after
// it is unsigned and would wrap for a path shorter than the suffix.
std::vector<std::string> ListFolder(const std::string &dir, const std::string &suffix) {
    std::vector<std::string> paths;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        std::string path = entry.path().string();
        if (path.size() >= suffix.size() &&
            path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
            paths.push_back(path);
    }
    // directory_iterator gives entries in no fixed order, so sorting makes each run go through the
    // files alike.
    std::sort(paths.begin(), paths.end());
    return paths;
}

TEST_F(ImageTest, PngSuiteDecodesAsPilAndCorruptFilesFail) {
    std::vector<std::string> files = ListFolder(kPngSuite, ".png");
    // An empty or wrong folder would let the loops below pass without decoding anything, so a
    // minimum number of files is required.
    ASSERT_GT(files.size(), 150u) << kPngSuite;
    std::string out = CoreTest_TempDir("pil");
    std::string command = kPil + " expect " + out;
    // All files go into one command, so Python starts once and writes a single manifest.
    for (const std::string &file : files) command += " " + file;
    int status = -1;
    CoreTest_RunCommand(command, &status);
    ASSERT_EQ(0, status) << command;
    std::map<std::string, PilResult> pil = ReadManifest(out);
    // The corrupt files (x*): signatures, colour types, depths, missing
    // IDAT, bad header CRC and (which PIL lets through) a bad IDAT CRC.
    std::map<std::string, int> refused;
    for (const std::string &file : files) {
        std::string name = file.substr(file.rfind('/') + 1);
        // Files beginning with xs and the two named ones have a damaged signature and are not
        // recognised as PNG at all. The other x files get past the signature and must fail later,
        // with a different status.
        if (name[0] == 'x')
            refused[name] =
                name.compare(0, 2, "xs") == 0 || name == "xcrn0g04.png" || name == "xlfn0g04.png"
                    ? IMAGE_STATUS_UNKNOWNFORMAT
                    : IMAGE_STATUS_INVALIDPARAMETER;
    }
    // A fixed count shows that the naming rule above still picks out the intended files.
    EXPECT_EQ(14u, refused.size());
    CompareWithPil(files, pil, refused);
}

TEST_F(ImageTest, PilMadeFilesDecodeAsPil) {
    std::string out = CoreTest_TempDir("fixtures");
    int status = -1;
    CoreTest_RunCommand(kPil + " fixtures " + out, &status);
    ASSERT_EQ(0, status);
    std::map<std::string, PilResult> pil = ReadManifest(out);
    std::vector<std::string> files = ListFolder(out, "");
    // The folder also holds PIL's answers, which are not images to decode. The search covers the
    // whole path, so the folder's own name must not contain .rgba or manifest.
    files.erase(std::remove_if(files.begin(), files.end(),
                               [](const std::string &f) {
                                   return f.find(".rgba") != std::string::npos ||
                                          f.find("manifest") != std::string::npos;
                               }),
                files.end());
    // The count includes the formats refused below. It must change together with the set of
    // fixtures the script makes.
    EXPECT_EQ(35u, files.size());
    // Palette bitmaps and other formats are refused though PIL reads them.
    std::map<std::string, int> refused = {{"grey-palette.bmp", IMAGE_STATUS_NOTIMPLEMENTED},
                                          {"rgb.gif", IMAGE_STATUS_UNKNOWNFORMAT},
                                          {"rgb.jpg", IMAGE_STATUS_UNKNOWNFORMAT},
                                          {"rgb.tiff", IMAGE_STATUS_UNKNOWNFORMAT}};
    CompareWithPil(files, pil, refused);
}

// A premultiplied bitmap with opaque, half-transparent, clear and faint
// pixels.
struct TestBitmap {
    // The vector owns the pixels and bitmap points into it. Do not copy a TestBitmap, since the
    // copy's bitmap would still point at the first one's memory.
    std::vector<uint8_t> bits;
    ImageBitmap bitmap;
    TestBitmap(int32_t width, int32_t height, int32_t padding = 0) {
        int32_t stride = width * 4 + padding;
        // The padding at the end of each row keeps this value, so an encoder that ignored the
        // stride would put visible wrong bytes into the file.
        bits.assign((size_t)stride * height, 0xee);
        for (int32_t y = 0; y < height; y++)
            for (int32_t x = 0; x < width; x++) {
                uint8_t *p = &bits[(size_t)y * stride + 4 * x];
                // Alpha varies with the position and each pixel whose x + y divides by 5 is made
                // opaque. Pixel (4, 0) gets alpha 4 * 37 = 148, red 148 * 20 / 255 = 11, green 0
                // and blue 148 * 4 / 255 = 2.
                uint8_t a = (uint8_t)((x * 37 + y * 11) & 255);
                if ((x + y) % 5 == 0)
                    a = 255;
                p[3] = a;
                p[2] = (uint8_t)(a * ((x * 5) & 255) / 255);  // R <= A: premultiplied
                p[1] = (uint8_t)(a * ((y * 9) & 255) / 255);
                p[0] = (uint8_t)(a * ((x ^ y) & 255) / 255);
            }
        bitmap = {width, height, stride, bits.data()};
    }
    // The straight RGBA the file must hold.
    std::string Straight() const {
        std::string out;
        for (int32_t y = 0; y < bitmap.Height; y++) {
            // The row is copied without its padding, because the conversion works in place and the
            // source bitmap has to stay premultiplied for the encoder.
            std::vector<uint8_t> row(bits.begin() + (size_t)y * bitmap.Stride,
                                     bits.begin() + (size_t)y * bitmap.Stride + bitmap.Width * 4);
            // The expected pixels come from the library's own conversion. Its values are pinned
            // down separately, by the fixed numbers in the half-transparent and round-trip tests.
            Image_UnpremultiplyPixels(row.data(), bitmap.Width);
            for (int32_t x = 0; x < bitmap.Width; x++) {
                const uint8_t *p = &row[4 * x];
                out += (char)p[2];
                out += (char)p[1];
                out += (char)p[0];
                out += (char)p[3];
            }
        }
        return out;
    }
};

TEST_F(ImageTest, SavedFilesPassPeersAndReadBackEqual) {
    // The 12 bytes of padding make the stride 97 * 4 + 12 = 400, different from the 388 bytes of
    // pixels in a row.
    TestBitmap source(97, 43, 12);
    std::string straight = source.Straight();
    struct Case {
        const char *name, *mime, *fileType;
    } cases[] = {{"out.png", IMAGE_MIME_PNG, "PNG image data, 97 x 43, 8-bit/color RGBA"},
                 {"out.bmp", IMAGE_MIME_BMP, "PC bitmap"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = SaveFile(c.name, c.mime, source.bitmap);
        EXPECT_NE(std::string::npos, CoreTest_RunCommand("file -b " + path).find(c.fileType));
        Decoded back = Decode(CoreTest_ReadFile(path));
        ASSERT_EQ(1, back.ok);
        EXPECT_EQ(97, back.width);
        EXPECT_EQ(43, back.height);
        // Comparing inside EXPECT_TRUE keeps a failure from printing both strings of 97 * 43 * 4 =
        // 16684 bytes.
        EXPECT_TRUE(back.rgba == straight);
        // PIL reads the same straight pixels.
        std::string pil = CoreTest_TempDir("pilback");
        CoreTest_RunCommand(kPil + " expect " + pil + " " + path);
        EXPECT_TRUE(CoreTest_ReadFile(pil + "/" + c.name + ".rgba") == straight);
    }
    int status = -1;
    // Error output is joined to the normal output so that a failure message shows all that
    // pngcheck said.
    std::string check = CoreTest_RunCommand("pngcheck " + Dir + "/out.png 2>&1", &status);
    EXPECT_EQ(0, status) << check;
    EXPECT_NE(std::string::npos, check.find("OK:")) << check;
}

TEST_F(ImageTest, HalfTransparentPixelIsSavedWithStraightColour) {
    // Premultiplied B, G, R, A: red at half opacity, a quarter-grey at a
    // quarter, and a clear pixel whose colour bytes are not zero.
    uint8_t bits[] = {0, 0, 128, 128, 32, 32, 32, 64, 9, 9, 9, 0};
    ImageBitmap bitmap = {3, 1, 12, bits};
    for (const char *name : {"half.png", "half.bmp"}) {
        SCOPED_TRACE(name);
        std::string path =
            SaveFile(name, strstr(name, "png") ? IMAGE_MIME_PNG : IMAGE_MIME_BMP, bitmap);
        EXPECT_EQ("255 0 0 128\n", CoreTest_RunCommand(kPil + " pixel " + path + " 0 0"));
        // The stored 32 at alpha 64 gives 32 * 255 / 64 = 127.5, which must be rounded up to 128.
        // The first pixel gives 128 * 255 / 128 = 255 exactly.
        EXPECT_EQ("128 128 128 64\n", CoreTest_RunCommand(kPil + " pixel " + path + " 1 0"));
        // With alpha 0 there is no colour to recover, so the stray 9s must be written as zeros and
        // not passed on.
        EXPECT_EQ("0 0 0 0\n", CoreTest_RunCommand(kPil + " pixel " + path + " 2 0"));
    }
    EXPECT_EQ(0, memcmp(bits, "\0\0\x80\x80", 4)) << "the caller's bitmap is not changed";
}

TEST_F(ImageTest, SaveRefusals) {
    TestBitmap source(4, 4);
    std::string path = Dir + "/x.jpg";
    EXPECT_EQ(0, Image_SaveBitmapToFile(path.c_str(), "image/jpeg", &source.bitmap));
    EXPECT_NE(std::string::npos, Log().find("Unable to find encoder for mime type (image/jpeg)\n"));
    // An unknown type must be turned down without leaving an empty file behind.
    EXPECT_FALSE(CoreTest_FileExists(path));

    // Only the width is wrong here; the stride and the pixel pointer are usable, so the refusal is
    // due to the size.
    ImageBitmap empty = {0, 4, 16, source.bits.data()};
    EXPECT_EQ(0, Image_SaveBitmapToFile(path.c_str(), IMAGE_MIME_PNG, &empty));
    EXPECT_NE(std::string::npos, Log().find("Failed to save image (" + path + ") (2:0)\n"));

    std::string missing = Dir + "/no/such/folder/x.png";
    EXPECT_EQ(0, Image_SaveBitmapToFile(missing.c_str(), IMAGE_MIME_PNG, &source.bitmap));
    // The text stops after the first number, which is 1 here and 2 for the empty bitmap. The
    // second number is left open.
    EXPECT_NE(std::string::npos, Log().find("Failed to save image (" + missing + ") (1:"));

    // The stream form, for callers that keep the bytes.
    MemoryStream *memory = nullptr;
    MemoryStream_Create(&memory);
    // The encoded size is not known beforehand, so the stream has to be able to grow before the
    // encoder writes to it.
    MemoryStream_SetAutoGrow(memory);
    Stream *stream = nullptr;
    MemoryStream_GetStream(memory, &stream);
    EXPECT_EQ(1, Image_EncodeBitmap(&source.bitmap, IMAGE_MIME_PNG, stream));
    uint8_t *bytes = nullptr;
    MemoryStream_LockBuffer(memory, &bytes);
    // The bytes are copied while the buffer is locked. The refused GIF call and the deletion of
    // the stream that follow cannot affect them.
    std::string encoded((const char *)bytes, (size_t)MemoryStream_GetLength(memory));
    MemoryStream_UnlockBuffer(memory, &bytes);
    EXPECT_EQ(0, Image_EncodeBitmap(&source.bitmap, "image/gif", stream));
    MemoryStream_Delete(&memory);
    Decoded back = Decode(encoded);
    EXPECT_EQ(1, back.ok);
    EXPECT_TRUE(back.rgba == source.Straight());
}

TEST_F(ImageTest, BadInputFailsCleanly) {
    // A valid 2x2 RGBA image and a 4x1 BMP (rows without padding) to break.
    std::string raw = std::string("\0", 1) + std::string(8, '\x7f') + std::string("\0", 1) +
                      std::string(8, '\x10');
    // raw holds two rows of one filter byte and 2 * 4 colour bytes, 18 bytes in all. Its zero
    // bytes are built with an explicit length, as a plain literal would end at the first zero.
    std::string png = MakePng(2, 2, 8, 6, raw);
    ASSERT_EQ(1, Decode(png).ok);
    // Four pixels of 3 bytes make 12, already a multiple of four, so the single row needs no
    // padding.
    std::string bmp = MakeBmp(4, 1, 24, 0, "abcdefghijkl");
    ASSERT_EQ(1, Decode(bmp).ok);

    struct Case {
        std::string name, bytes;
        int status;
    };
    // Data is complete where the size is meant to be the reason: the wide PNG has 100000 * 4 + 1
    // bytes for its row. A side of 16385 is refused as too large, while 16384 by 16384 gets past
    // that limit and fails for lack of data, having asked for 16384 * 16384 * 4 = 1073741824
    // bytes. In the filter case index 9 is the filter byte of the second row, after 1 + 8 bytes of
    // the first.
    std::vector<Case> cases = {
        {"empty", "", IMAGE_STATUS_INVALIDPARAMETER},
        {"gif", "GIF89a\1\0\1\0\0\0\0", IMAGE_STATUS_UNKNOWNFORMAT},
        {"wide png", MakePng(100000, 1, 8, 6, std::string(400001, '\0')),
         IMAGE_STATUS_VALUEOVERFLOW},
        {"tall png", MakePng(1, 16385, 8, 0, std::string(2 * 16385, '\0')),
         IMAGE_STATUS_VALUEOVERFLOW},
        {"zero width", MakePng(0, 1, 8, 0, std::string(1, '\0')), IMAGE_STATUS_INVALIDPARAMETER},
        {"filter 5", MakePng(2, 2, 8, 6, raw.substr(0, 9) + "\x05" + raw.substr(10)),
         IMAGE_STATUS_INVALIDPARAMETER},
        {"rows missing", MakePng(2, 3, 8, 6, raw), IMAGE_STATUS_INVALIDPARAMETER},
        // A header that asks for a gigabyte with a few bytes of data.
        {"huge from little", MakePng(16384, 16384, 8, 6, std::string(1000, '\0')),
         IMAGE_STATUS_INVALIDPARAMETER},
        {"depth 16 palette", MakePng(1, 1, 16, 3, std::string(3, '\0')),
         IMAGE_STATUS_INVALIDPARAMETER},
        {"palette missing", MakePng(1, 1, 8, 3, std::string(2, '\0')),
         IMAGE_STATUS_INVALIDPARAMETER},
        {"interlace 2", MakePng(2, 2, 8, 6, raw, 2), IMAGE_STATUS_INVALIDPARAMETER},
        {"wide bmp", MakeBmp(100000, 1, 24, 0, std::string(300000, '\0')),
         IMAGE_STATUS_VALUEOVERFLOW},
        {"bmp 16 bits", MakeBmp(2, 1, 16, 0, std::string(4, '\0')), IMAGE_STATUS_NOTIMPLEMENTED},
        {"bmp rle", MakeBmp(2, 1, 24, 1, std::string(8, '\0')), IMAGE_STATUS_NOTIMPLEMENTED},
        {"bmp min height", MakeBmp(2, INT32_MIN, 24, 0, std::string(8, '\0')),
         IMAGE_STATUS_VALUEOVERFLOW},
    };
    // Every cut of both files, and each chunk's CRC broken.
    for (size_t cut = 1; cut < png.size(); cut++)
        cases.push_back({"png cut " + std::to_string(cut), png.substr(0, cut),
                         cut < 8 ? IMAGE_STATUS_UNKNOWNFORMAT : IMAGE_STATUS_INVALIDPARAMETER});
    // Cuts start at 2 because the letters BM are then present and the file counts as a damaged
    // bitmap. For PNG the same border lies at the eight bytes of the signature, hence the two
    // statuses above.
    for (size_t cut = 2; cut < bmp.size(); cut++)
        cases.push_back(
            {"bmp cut " + std::to_string(cut), bmp.substr(0, cut), IMAGE_STATUS_INVALIDPARAMETER});
    // Walks the chunks from behind the signature. A chunk takes 12 bytes besides its body: length,
    // type and CRC of 4 each. IHDR starts at 8 with 13 bytes of body, so the next chunk starts at
    // 8 + 12 + 13 = 33.
    for (size_t at = 8; at + 12 <= png.size();) {
        // The casts to uint8_t matter where char is signed: a byte above 127 would otherwise be
        // extended with ones and spoil the length.
        uint32_t length = ((uint8_t)png[at] << 24) | ((uint8_t)png[at + 1] << 16) |
                          ((uint8_t)png[at + 2] << 8) | (uint8_t)png[at + 3];
        std::string broken = png;
        // Flips one bit in the last byte of the chunk's CRC, byte 32 for IHDR, so the stored value
        // is certain to differ while the body stays intact.
        broken[at + 8 + length + 3] ^= 1;
        cases.push_back({"crc of " + png.substr(at + 4, 4), broken, IMAGE_STATUS_INVALIDPARAMETER});
        at += 12 + length;
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Decoded decoded = Decode(c.bytes);
        EXPECT_EQ(0, decoded.ok);
        EXPECT_NE(std::string::npos,
                  Log().find("Failed to load image stream (" + std::to_string(c.status) + ")\n"));
        // The log must be restarted after the check, otherwise the same status from an earlier
        // case would satisfy the search.
        Debug_SetFlags(LogPath.c_str(), DEBUG_FILE);  // a fresh log for the next case
    }
    // The object still decodes afterwards.
    EXPECT_EQ(1, Decode(png).ok);
}

TEST_F(ImageTest, SameSizeImagesReuseTheirMemory) {
    TestBitmap big(64, 64), small(8, 8);
    std::string bytes[2];
    const ImageBitmap *bitmaps[2] = {&big.bitmap, &small.bitmap};
    // Both files are encoded and their streams deleted before memory is first measured, so these
    // blocks do not disturb the counts.
    for (int i = 0; i < 2; i++) {
        MemoryStream *memory = nullptr;
        MemoryStream_Create(&memory);
        MemoryStream_SetAutoGrow(memory);
        Stream *stream = nullptr;
        MemoryStream_GetStream(memory, &stream);
        ASSERT_EQ(1, Image_EncodeBitmap(bitmaps[i], IMAGE_MIME_PNG, stream));
        uint8_t *p = nullptr;
        MemoryStream_LockBuffer(memory, &p);
        bytes[i].assign((const char *)p, (size_t)MemoryStream_GetLength(memory));
        MemoryStream_UnlockBuffer(memory, &p);
        MemoryStream_Delete(&memory);
    }
    // The large image goes first so that the object's memory has reached its full size when the
    // baseline is taken.
    ASSERT_EQ(1, Decode(bytes[0]).ok);
    MemoryStatistics first;
    Memory_GetStatistics(&first);
    // A smaller image, the big one again, a failure: no block comes or goes.
    for (const std::string &b : {bytes[1], bytes[0], std::string("junk"), bytes[1]}) {
        Decode(b);
        MemoryStatistics now;
        Memory_GetStatistics(&now);
        // The number of blocks and the bytes are both compared, so replacing a block by one of
        // another size would show up too.
        EXPECT_EQ(first.BlockCount, now.BlockCount);
        EXPECT_EQ(first.BytesInUse, now.BytesInUse);
    }
    // GetPixels twice hands out the same rows; the next load takes them back.
    ASSERT_EQ(1, Decode(bytes[1]).ok);
    uint8_t *a = nullptr, *b = nullptr;
    int32_t count = 0;
    ASSERT_EQ(1, Image_GetPixels(Object, &a, &count));
    ASSERT_EQ(1, Image_GetPixels(Object, &b, &count));
    // Equal pointers mean that the second call made no copy. Neither is released here, which
    // leaves it to the next load to reclaim the rows.
    EXPECT_EQ(a, b);
    EXPECT_EQ(8 * 8 * 4, count);
    EXPECT_EQ(0, Image_LoadFromMemory(Object, "junk", 4));
    // Even a load that fails takes the rows back, so a and b no longer point at usable pixels. The
    // refused GetPixels must also clear the pointer it is given.
    EXPECT_EQ(0, Image_GetPixels(Object, &a, &count));
    EXPECT_EQ(nullptr, a);
}

TEST_F(ImageTest, PremultiplyRoundTrips) {
    struct Row {
        uint8_t straight[4], premultiplied[4];
    } rows[] = {
        {{255, 0, 0, 128}, {128, 0, 0, 128}},    {{255, 255, 255, 255}, {255, 255, 255, 255}},
        {{10, 20, 30, 0}, {0, 0, 0, 0}},         {{200, 100, 50, 1}, {1, 0, 0, 1}},
        {{128, 128, 128, 64}, {32, 32, 32, 64}}, {{255, 127, 1, 254}, {254, 127, 1, 254}},
    };
    // Results are rounded to the nearest value: 200 at alpha 1 gives 0.78 and becomes 1, while 100
    // gives 0.39 and becomes 0. The conversion works in place, so each row is copied first.
    for (const Row &row : rows) {
        uint8_t p[4];
        memcpy(p, row.straight, 4);
        Image_PremultiplyPixels(p, 1);
        EXPECT_EQ(0, memcmp(p, row.premultiplied, 4)) << (int)p[0] << " " << (int)p[1];
    }
    // Un-premultiplying then premultiplying again gives back every
    // premultiplied value.
    for (int a = 0; a < 256; a++)
        for (int c = 0; c <= a; c++) {
            // The colour runs only up to alpha, since a premultiplied value cannot be larger. For
            // alpha 64 and colour 32 the straight value is 128, and 128 * 64 / 255 = 32.1 comes
            // back as 32.
            uint8_t p[4] = {(uint8_t)c, (uint8_t)c, (uint8_t)c, (uint8_t)a};
            Image_UnpremultiplyPixels(p, 1);
            Image_PremultiplyPixels(p, 1);
            // All three colours hold the same number, so looking at the first is enough.
            ASSERT_EQ(a == 0 ? 0 : c, p[0]) << "a " << a << " c " << c;
        }
}

}  // namespace
