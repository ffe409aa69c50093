// Damages a media file the way real copies get damaged, for the tests to play.
// Usage: media_damage flip IN OUT STEP      flips every STEP-th byte of the middle fifth
//        media_damage ogg-granule IN OUT G  sets the last Ogg page's granule position to G
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string read_all(const char *path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool write_all(const char *path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// The page checksum of the Ogg format: CRC-32, polynomial 0x04c11db7, not reflected, from 0.
std::uint32_t ogg_crc(const std::string &page)
{
    std::uint32_t crc = 0;
    for (const char byte : page) {
        crc ^= static_cast<std::uint32_t>(static_cast<unsigned char>(byte)) << 24;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x80000000U) != 0 ? (crc << 1) ^ 0x04c11db7U : crc << 1;
        }
    }
    return crc;
}

// The last page is the one whose segments reach exactly the end of the file.
bool set_last_granule(std::string &bytes, std::uint64_t granule)
{
    for (std::size_t at = bytes.rfind("OggS"); at != std::string::npos && at > 0;
         at = bytes.rfind("OggS", at - 1)) {
        if (at + 27 > bytes.size()) {
            continue;
        }
        const auto segments = static_cast<unsigned char>(bytes[at + 26]);
        std::size_t length = 27 + segments;
        for (std::size_t i = 0; i < segments && at + 27 + i < bytes.size(); ++i) {
            length += static_cast<unsigned char>(bytes[at + 27 + i]);
        }
        if (at + length != bytes.size()) {
            continue;
        }
        for (int i = 0; i < 8; ++i) {
            bytes[at + 6 + static_cast<std::size_t>(i)] = static_cast<char>((granule >> (8 * i)) & 0xff);
        }
        std::memset(&bytes[at + 22], 0, 4);
        const std::uint32_t crc = ogg_crc(bytes.substr(at, length));
        for (int i = 0; i < 4; ++i) {
            bytes[at + 22 + static_cast<std::size_t>(i)] = static_cast<char>((crc >> (8 * i)) & 0xff);
        }
        return true;
    }
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: media_damage flip|ogg-granule IN OUT NUMBER\n");
        return 2;
    }
    const std::string command = argv[1];
    std::string bytes = read_all(argv[2]);
    const unsigned long long number = std::strtoull(argv[4], nullptr, 10);
    if (bytes.empty() || number == 0) {
        std::fprintf(stderr, "media_damage: nothing to work on\n");
        return 1;
    }
    if (command == "flip") {
        const auto step = static_cast<std::size_t>(number);
        for (std::size_t at = bytes.size() * 2 / 5; at < bytes.size() * 3 / 5; at += step) {
            bytes[at] = static_cast<char>(~static_cast<unsigned char>(bytes[at]));
        }
    } else if (command != "ogg-granule" || !set_last_granule(bytes, number)) {
        std::fprintf(stderr, "media_damage: cannot %s %s\n", argv[1], argv[2]);
        return 1;
    }
    return write_all(argv[3], bytes) ? 0 : 1;
}
