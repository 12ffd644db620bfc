/*
 * Validates a JSON document in one pass without building it, counting values overall and per
 * top-level element, and offers raw-text helpers that step over or decode a single value. Checker
 * walks the bytes with a fixed stack of open containers instead of recursion, so nesting stops at
 * MaxDepth and a deeper document fails. The scan functions return a Scan giving the document's
 * kind, its value count, whether the overall limit was passed, and which top element first passed
 * the per-element value or byte limit. skipValue, keyIs, stringValue and variantValue work on
 * slices of text and call QJsonDocument only where escapes or decoding need it.
 */
#include "app/JsonScanner.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <array>
#include <charconv>

namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isHex(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The checking pass: a cursor over the text with the open containers in a fixed array.
class Checker {
public:
    Checker(QByteArrayView text, qsizetype valueLimit, JsonScanner::TopLimits topLimits)
        : text_(text), limit_(valueLimit), topLimits_(topLimits) {}

    // A leading UTF-8 byte order mark is skipped. Empty, blank or scalar text returns the default
    // Scan with no kind.
    JsonScanner::Scan run() {
        JsonScanner::Scan scan;
        if (text_.size() >= 3 && uchar(text_[0]) == 0xEF && uchar(text_[1]) == 0xBB &&
            uchar(text_[2]) == 0xBF)
            pos_ = 3;
        space();
        if (pos_ >= text_.size()) return scan;
        // A document is an object or an array, as the JSON reader takes it.
        const char first = text_[pos_];
        if (first != '{' && first != '[') return scan;
        const JsonScanner::Kind kind =
            first == '{' ? JsonScanner::Kind::Object : JsonScanner::Kind::Array;
        // A failure still reports overLimit and the count reached, so a caller can tell a limit
        // refusal from bad syntax; the per-element results are filled only on success.
        if (!document()) {
            scan.overLimit = overLimit_;
            scan.values = values_;
            return scan;
        }
        scan.kind = kind;
        scan.values = values_;
        scan.topCount = topCount_;
        scan.firstOverValues = firstOverValues_;
        scan.firstOverBytes = firstOverBytes_;
        return scan;
    }

private:
    // When value() sets opened_, the next turn reads the first member (with its key, in an object)
    // before any separator. Otherwise the inner loop pops every container that closes now: after
    // "1" in "[[1]]" it pops twice, then requires the end of the text.
    bool document() {
        // Each turn reads one value; after it, closes what ends and reads the separator.
        for (;;) {
            if (!value()) return false;
            if (opened_) {
                // The first member of a container just opened.
                opened_ = false;
                if (stack_[depth_ - 1] == '{' && !key()) return false;
                continue;
            }
            // At depth 1 a top element has just ended, so its bytes, from its start to the cursor
            // before trailing space, are compared with the limit, and its zero-based index
            // topCount_ - 1 is recorded once.
            for (;;) {
                // Back at the top level: a top element ends here.
                if (depth_ == 1 && firstOverBytes_ < 0 && topLimits_.bytes >= 0 &&
                    pos_ - topStartPos_ > topLimits_.bytes)
                    firstOverBytes_ = topCount_ - 1;
                space();
                // Depth zero means the document closed; anything but whitespace after it fails.
                if (depth_ == 0) return pos_ == text_.size();
                if (pos_ >= text_.size()) return false;
                const char c = text_[pos_];
                const char open = stack_[depth_ - 1];
                if (c == ',') {
                    ++pos_;
                    // After a comma in an object the next key is read here, so the outer loop's
                    // value() reads that member's value.
                    if (open == '{' && !key()) return false;
                    break;
                }
                if ((open == '{' && c == '}') || (open == '[' && c == ']')) {
                    ++pos_;
                    --depth_;
                    continue;
                }
                return false;
            }
        }
    }

    // One value; a container that is not empty is opened and left open (`opened_`).
    bool value() {
        space();
        if (pos_ >= text_.size()) return false;
        // values_ counts every value, containers and object values included, but not keys; a
        // negative limit means no limit. {"a":[1,2]} counts 4: the object, the array and the two
        // numbers.
        if (++values_ > limit_ && limit_ >= 0) {
            overLimit_ = true;
            return false;
        }
        // Each value at depth 1 starts a new top element, so its starting count and byte position
        // are recorded; in an object document the top elements are the member values.
        if (depth_ == 1) {
            ++topCount_;
            topStartValues_ = values_ - 1;
            topStartPos_ = pos_;
        }
        // The per-element count includes the element itself: with a value limit of 2, the top
        // element [1,2] reaches 3 at its second number, and its zero-based index is recorded.
        if (depth_ >= 1 && firstOverValues_ < 0 && topLimits_.values >= 0 &&
            values_ - topStartValues_ > topLimits_.values)
            firstOverValues_ = topCount_ - 1;
        const char c = text_[pos_];
        if (c == '{' || c == '[') {
            // At most MaxDepth containers may be open; one more fails the scan.
            if (depth_ == JsonScanner::MaxDepth) return false;
            stack_[depth_++] = c;
            ++pos_;
            space();
            // An empty container closes at once and stays a single value, so opened_ is not set.
            if (pos_ < text_.size() && text_[pos_] == (c == '{' ? '}' : ']')) {
                // Empty: closed at once; the caller's loop reads what follows.
                ++pos_;
                --depth_;
                return true;
            }
            opened_ = true;
            return true;
        }
        if (c == '"') return string();
        if (c == '-' || c == '.' || isDigit(c)) return number();
        // Any other leading byte must start one of the three literals. Only the prefix is matched,
        // so "trueX" passes here and fails at the separator check.
        return literal("true") || literal("false") || literal("null");
    }

    // A member's key and its colon.
    bool key() {
        space();
        if (pos_ >= text_.size() || text_[pos_] != '"' || !string()) return false;
        space();
        if (pos_ >= text_.size() || text_[pos_] != ':') return false;
        ++pos_;
        return true;
    }

    bool literal(const char* word) {
        const QByteArrayView expected(word);
        if (text_.sliced(pos_).startsWith(expected)) {
            pos_ += expected.size();
            return true;
        }
        return false;
    }

    // A number as the JSON reader takes it: its digits may be missing on either side of the
    // point ("1.", ".5", "-.5") but not on both, and an exponent needs digits.
    bool number() {
        const qsizetype start = pos_;
        if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
        qsizetype digits = 0;
        // A leading zero is taken alone, so "01" stops after "0" and then fails at the separator
        // check.
        if (pos_ < text_.size() && text_[pos_] == '0') {
            ++pos_;
            ++digits;
        } else {
            digits += this->digits();
        }
        if (pos_ < text_.size() && text_[pos_] == '.') {
            ++pos_;
            digits += this->digits();
        }
        // "-" and "." have no digits and fail; "1." and ".5" pass.
        if (digits == 0) return false;
        if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
            if (this->digits() == 0) return false;
        }
        // One out of a double's range ("1e400", "1e-400") is refused; short plain ones fit.
        const QByteArrayView token = text_.sliced(start, pos_ - start);
        // Fifteen characters or fewer without an exponent cannot leave a double's range, so no
        // parse is made; other tokens go through from_chars only to detect a range error.
        if (token.size() <= 15 && !token.contains('e') && !token.contains('E')) return true;
        double value = 0;
        const auto [end, error] = std::from_chars(token.begin(), token.end(), value);
        (void)end;
        return error != std::errc::result_out_of_range;
    }

    qsizetype digits() {
        const qsizetype start = pos_;
        while (pos_ < text_.size() && isDigit(text_[pos_])) ++pos_;
        return pos_ - start;
    }

    bool string() {
        ++pos_;  // the opening quote
        while (pos_ < text_.size()) {
            const uchar c = uchar(text_[pos_]);
            if (c == '"') {
                ++pos_;
                return true;
            }
            if (c == '\\') {
                if (++pos_ >= text_.size()) return false;
                // Any byte may follow the backslash, as the JSON reader takes it (even one that
                // starts no valid UTF-8); "u" needs four hexadecimal digits.
                if (text_[pos_++] == 'u') {
                    for (int i = 0; i < 4; ++i, ++pos_)
                        if (pos_ >= text_.size() || !isHex(text_[pos_])) return false;
                }
                continue;
            }
            // Every byte below 0x80 is taken as one character.
            if (c < 0x80) {
                ++pos_;
                continue;
            }
            if (!utf8Sequence()) return false;
        }
        // Running out of text before the closing quote fails.
        return false;
    }

    // One multi-byte UTF-8 sequence: no overlong forms, no surrogates, nothing past U+10FFFF.
    bool utf8Sequence() {
        const uchar lead = uchar(text_[pos_]);
        int length = 0;
        char32_t code = 0;
        // Lead bytes 0xC0, 0xC1 and those above 0xF4 fall through to the refusal, since they could
        // only start overlong or out-of-range forms.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            code = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            code = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            code = lead & 0x07;
        } else {
            return false;
        }
        if (pos_ + length > text_.size()) return false;
        for (int i = 1; i < length; ++i) {
            const uchar next = uchar(text_[pos_ + i]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        // The rebuilt code point is checked for the remaining overlong forms and surrogates: E0 80
        // 80 gives 0, which is below 0x800 and fails.
        if ((length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
            (length == 4 && (code < 0x10000 || code > 0x10FFFF)))
            return false;
        pos_ += length;
        return true;
    }

    void space() { pos_ = JsonScanner::skipSpace(text_, pos_); }

    QByteArrayView text_;
    qsizetype limit_;
    JsonScanner::TopLimits topLimits_;
    qsizetype pos_ = 0;
    qsizetype values_ = 0;
    qsizetype topCount_ = 0;
    qsizetype topStartValues_ = 0;  // values_ before the current top element
    qsizetype firstOverValues_ = -1;
    qsizetype topStartPos_ = 0;  // where the current top element's text starts
    qsizetype firstOverBytes_ = -1;
    bool overLimit_ = false;
    bool opened_ = false;
    int depth_ = 0;
    std::array<char, JsonScanner::MaxDepth> stack_{};
};

}  // namespace

JsonScanner::Scan JsonScanner::scan(QByteArrayView text, qsizetype valueLimit) {
    return Checker(text, valueLimit, {}).run();
}

JsonScanner::Scan JsonScanner::scan(QByteArrayView text, qsizetype valueLimit,
                                    TopLimits topLimits) {
    return Checker(text, valueLimit, topLimits).run();
}

qsizetype JsonScanner::skipSpace(QByteArrayView text, qsizetype pos) {
    while (pos < text.size() && isSpace(text[pos])) ++pos;
    return pos;
}

// Steps over the value that starts at `pos` and returns the index after it. A string or container
// ends just past its closing byte. A scalar ends at the comma, whitespace or closing bracket that
// follows it: at "[1,2]" it returns past ']', and at "12," the comma's index.
qsizetype JsonScanner::skipValue(QByteArrayView text, qsizetype pos) {
    int depth = 0;
    bool inString = false;
    for (; pos < text.size(); ++pos) {
        const char c = text[pos];
        if (inString) {
            if (c == '\\') {
                // Skips the escaped byte, so an escaped quote does not end the string.
                ++pos;
            } else if (c == '"') {
                inString = false;
                if (depth == 0) return pos + 1;
            }
            continue;
        }
        switch (c) {
            case '"':
                inString = true;
                break;
            case '{':
            case '[':
                ++depth;
                break;
            case '}':
            case ']':
                if (depth == 0) return pos;  // closes the container around a scalar
                if (--depth == 0) return pos + 1;
                break;
            case ',':
            case ' ':
            case '\t':
            case '\n':
            case '\r':
                if (depth == 0) return pos;
                break;
            default:
                break;
        }
    }
    return pos;
}

bool JsonScanner::keyIs(QByteArrayView rawKey, QLatin1StringView name) {
    const QByteArrayView inner = rawKey.sliced(1, rawKey.size() - 2);
    if (!inner.contains('\\')) return inner == QByteArrayView(name.data(), name.size());
    return stringValue(rawKey) == name;
}

QString JsonScanner::stringValue(QByteArrayView rawString) {
    const QByteArrayView inner = rawString.sliced(1, rawString.size() - 2);
    // Without escapes the inner bytes are read as UTF-8 directly, with no parse.
    if (!inner.contains('\\')) return QString::fromUtf8(inner);
    return variantValue(rawString).toString();
}

QVariant JsonScanner::variantValue(QByteArrayView value) {
    QByteArray wrapped;
    wrapped.reserve(value.size() + 2);
    // The brackets let QJsonDocument, which takes only objects and arrays, parse a scalar; text
    // that does not parse gives an invalid QVariant.
    wrapped.append('[').append(value).append(']');
    return QJsonDocument::fromJson(wrapped).array().at(0).toVariant();
}
