// Feeds arbitrary text to the crypt module's readers: the password container, the embedded-key
// text, the scrambler, base64 and hex. None may read out of bounds or throw (data never
// reaches an assertion), and what each gives back must be consistent:
//   - a container under its minimum size gives nothing;
//   - an embedded-key text under 64 characters gives nothing, and a plaintext that comes back
//     encrypts to the same ciphertext again under the same key;
//   - an unscrambled text scrambles and unscrambles to itself;
//   - decoded base64 and hex code back to the same bytes, hex of hex digits to its lower case.
//
// Input layout: one byte choosing the reader, then the text.

#include "native/Crypt.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

bool allHexDigits(const std::string& text) {
    for (unsigned char c : text) {
        if (!std::isxdigit(c)) return false;
    }
    return true;
}

std::string lower(std::string text) {
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 6) {
        case 0: {
            const std::string plain = Crypt::decryptWithPassword(text, "fuzz");
            if (Crypt::base64Decode(text).size() < 66) check(plain.empty());
            break;
        }
        case 1: {
            const std::string plain = Crypt::decryptWithEmbeddedKey(text);
            if (text.size() < 64) {
                check(plain.empty());
                break;
            }
            const std::string ciphertext = Crypt::fromHex(text.substr(64));
            if (!plain.empty()) {
                check(ciphertext.size() % 16 == 0 && plain.size() < ciphertext.size());
                const std::string key = Crypt::fromHex(text.substr(0, 64));
                check(Crypt::encryptCbc(plain, key) == ciphertext);
            }
            break;
        }
        case 2: {
            const std::string plain = Crypt::unscramble(text);
            const std::string again = Crypt::scramble(plain);
            if (!again.empty()) check(Crypt::unscramble(again) == plain);
            break;
        }
        case 3: {
            const std::string bytes = Crypt::base64Decode(text);
            check(bytes.size() <= text.size() / 4 * 3 + 2);
            check(Crypt::base64Decode(Crypt::base64Encode(bytes)) == bytes);
            break;
        }
        case 4: {
            const std::string bytes = Crypt::fromHex(text);
            check(bytes.size() == text.size() / 2);
            check(Crypt::fromHex(Crypt::toHex(bytes)) == bytes);
            if (allHexDigits(text) && text.size() % 2 == 0)
                check(Crypt::toHex(bytes) == lower(text));
            break;
        }
        default: {
            const size_t split = text.find('\n');
            const std::string keyString = text.substr(0, split);
            const std::string base64 = split == std::string::npos ? "" : text.substr(split + 1);
            (void)Crypt::decryptWithDerivedKey(keyString, base64);
            break;
        }
    }
    return 0;
}
