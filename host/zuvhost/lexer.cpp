/*
 * Turns one line of script into tokens, with positions counted in UTF-8 characters rather than
 * bytes. LineLexer moves a byte cursor along the line and records each token with its start byte.
 * next picks a reader by the first character, and whether the previous token ended a value decides
 * if "+" or "-" signs a number or is an operator. Whole numbers are held to the 32-bit longint
 * range, dates to the calendar and times to the clock. Several spellings the language does not
 * read are refused with a rewrite, and every failure throws ScriptError at the offending byte's
 * column.
 */
#include "lexer.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace zuvhost {

namespace {

// The bounds of a 32-bit signed longint; kLongintBits is the largest unsigned 32-bit value, the
// limit for hexadecimal literals before they are read as signed.
constexpr int64_t kLongintMin = -2147483648LL;
constexpr int64_t kLongintMax = 2147483647LL;
constexpr int64_t kLongintBits = 0xFFFFFFFFLL;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
// Only called on characters isHexDigit accepted, so a letter is a to f in either case: 'B' gives
// 11.
int hexValue(char c) {
  return isDigit(c) ? c - '0' : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
}
// Names start with a letter or an underscore; the unsigned char cast keeps bytes above 0x7F valid
// input for isalpha.
bool isNameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool isNameChar(char c) { return isNameStart(c) || isDigit(c); }

// Gregorian leap rule: 2000 is leap and 1900 is not. date checks that month is 1 to 12 before
// calling, so kDays is never indexed out of range.
int daysInMonth(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Single-use: run moves tokens_ out, so each instance lexes one line once.
class LineLexer {
 public:
  LineLexer(std::string_view line, int lineNumber) : line_(line), lineNumber_(lineNumber) {}

  // afterValue_ is set from the previous token before each read, so "-" after $x is an operator
  // but after "(" it signs a number. starts_ stays parallel to tokens_ for targetBefore. "//" is
  // only tested where a token would start, so inside a text it is not a comment, and End always
  // closes the list.
  std::vector<Token> run() {
    for (skipSpaces(); !atEnd() && !atComment(); skipSpaces()) {
      afterValue_ = !tokens_.empty() && endsValue(tokens_.back().type);
      starts_.push_back(i_);
      tokens_.push_back(next());
    }
    tokens_.push_back(make(TokenType::End, here()));
    return std::move(tokens_);
  }

 private:
  // After a value, "-" and "+" are operators; elsewhere they sign the number that follows.
  static bool endsValue(TokenType type) {
    switch (type) {
      case TokenType::Variable:
      case TokenType::Name:
      case TokenType::Number:
      case TokenType::Text:
      case TokenType::Date:
      case TokenType::Time:
      case TokenType::RightParen:
      case TokenType::RightBrace:
        return true;
      default:
        return false;
    }
  }

  bool atEnd() const { return i_ >= line_.size(); }
  bool atComment() const { return line_.compare(i_, 2, "//") == 0; }
  bool at(std::string_view text) const { return line_.compare(i_, text.size(), text) == 0; }

  // The character at `byte` whole, however many bytes it takes in UTF-8, so that a message
  // never holds part of one; a byte that begins no character stands alone.
  std::string characterAt(size_t byte) const {
    // A byte that begins no well-formed character gives length 0, which is raised to 1.
    return std::string(line_.substr(byte, std::max<size_t>(1, utf8CharacterLength(line_, byte))));
  }
  // Returns '\0' past the end, so lookahead such as peek(1) never reads outside the line.
  char peek(size_t ahead = 0) const { return i_ + ahead < line_.size() ? line_[i_ + ahead] : '\0'; }

  // Columns count characters: UTF-8 continuation bytes do not start one. Counted on from the
  // last position asked for, so that a long line costs no more than its length.
  Position positionOf(size_t byte) const {
    // Asking for an earlier byte restarts the count from the line's start. For "$é x", with é
    // taking bytes 1 and 2, byte 4 ("x") gets column 4.
    if (byte < countedTo_) countedTo_ = 0, column_ = 1;
    for (; countedTo_ < byte && countedTo_ < line_.size(); ++countedTo_) {
      if ((static_cast<unsigned char>(line_[countedTo_]) & 0xC0) != 0x80) ++column_;
    }
    return Position{lineNumber_, column_};
  }
  Position here() const { return positionOf(i_); }

  [[noreturn]] void fail(size_t byte, const std::string& message) const {
    throw ScriptError(positionOf(byte), message);
  }

  void skipSpaces() {
    while (!atEnd() && (peek() == ' ' || peek() == '\t')) ++i_;
  }

  Token make(TokenType type, Position where) const {
    Token token;
    token.type = type;
    token.position = where;
    return token;
  }

  // A sign starts a number only when no value precedes it and a digit follows at once: "$a -1" is
  // a subtraction, "(-1" is the literal -1, and "- 1" is the operator.
  Token next() {
    char c = peek();
    if (c == '$') return variable();
    if (c == '"') return text();
    if (c == '!') return date();
    if (c == '?') return time();
    if (isDigit(c) || (!afterValue_ && (c == '-' || c == '+') && isDigit(peek(1)))) {
      return number();
    }
    if (isNameStart(c)) return name();
    return punctuation();
  }

  // refuseUnreadHabit runs first so an unsupported spelling gets its own message. ":=", "<=" and
  // ">=" are matched before their single characters, the End type is only a placeholder, and any
  // leftover character fails.
  Token punctuation() {
    Token token = make(TokenType::End, here());
    char c = peek();
    refuseUnreadHabit();
    if (c == ':' && peek(1) == '=') {
      token.type = TokenType::Assign;
      i_ += 2;
      return token;
    }
    if ((c == '<' || c == '>') && peek(1) == '=') {
      token.type = TokenType::Operator;
      token.text = std::string(1, c) + "=";
      i_ += 2;
      return token;
    }
    if (std::string_view("+-*/%=#<>&|").find(c) != std::string_view::npos) {
      token.type = TokenType::Operator;
      token.text = std::string(1, c);
      ++i_;
      return token;
    }
    switch (c) {
      case ':':
        token.type = TokenType::Colon;
        break;
      case '(':
        token.type = TokenType::LeftParen;
        break;
      case ')':
        token.type = TokenType::RightParen;
        break;
      case '{':
        token.type = TokenType::LeftBrace;
        break;
      case '}':
        token.type = TokenType::RightBrace;
        break;
      case ';':
        token.type = TokenType::Semicolon;
        break;
      case ',':
        token.type = TokenType::Comma;
        break;
      default:
        fail(i_, "unexpected character '" + characterAt(i_) + "'");
    }
    ++i_;
    return token;
  }

  // Writings of 4D's language that zuvhost does not read, named with what to write instead,
  // where they would otherwise meet a message about a stray character.
  void refuseUnreadHabit() const {
    // Each check looks ahead without moving i_ and fails at i_. "<>" counts as an interprocess
    // variable only when a name starts right after it. For "[[", the trimmed text up to the next
    // "]]" is offered as the position. A compound assignment is refused only after a value, and
    // its rewrite repeats the target as written: "$a{$i}+=" suggests "$a{$i}:=$a{$i}+value".
    if (at("<>") && isNameStart(peek(2))) {
      fail(i_, "interprocess variables are not read: use $" + nameAt(i_ + 2));
    }
    if (at("/*")) fail(i_, "comments in /* */ are not read: use // to the end of the line");
    if (at("[[")) {
      size_t close = line_.find("]]", i_);
      std::string position = close == std::string_view::npos
                                 ? "position"
                                 : trimmed(line_.substr(i_ + 2, close - i_ - 2));
      fail(i_, "character references [[ ]] are not read: Substring(" + targetBefore(i_) + "; " +
                   position + "; 1) reads the character");
    }
    if (afterValue_ && std::string_view("+-*/").find(peek()) != std::string_view::npos &&
        peek(1) == '=') {
      std::string target = targetBefore(i_);
      fail(i_, "'" + std::string(1, peek()) + "=' is not read: write " + target + ":=" + target +
                   peek() + "value");
    }
  }

  // The name that starts at `byte`, as a $variable's name can hold it.
  std::string nameAt(size_t byte) const {
    size_t end = byte;
    while (end < line_.size() && isNameChar(line_[end])) ++end;
    return std::string(line_.substr(byte, end - byte));
  }

  // Only spaces and tabs are trimmed, and all-blank text gives an empty string.
  static std::string trimmed(std::string_view text) {
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return "";
    return std::string(text.substr(first, text.find_last_not_of(" \t") - first + 1));
  }

  // The variable or array element that ends just before `byte`, as written ("$x", "$a{$i}"),
  // or "$x" when a value of another kind ends there.
  std::string targetBefore(size_t byte) const {
    // Works on tokens: when the last one is "}", it walks back counting nested braces to the
    // matching "{" and expects a Variable right before it. The text runs from that variable's
    // start byte to `byte`, trimmed. When no brace matches or no variable precedes, "$x" is
    // returned.
    size_t last = tokens_.size();
    if (last == 0) return "$x";
    size_t first = last - 1;
    if (tokens_[first].type == TokenType::RightBrace) {
      for (int depth = 0; first > 0; --first) {
        if (tokens_[first].type == TokenType::RightBrace) ++depth;
        if (tokens_[first].type == TokenType::LeftBrace && --depth == 0) break;
      }
      if (first == 0) return "$x";
      --first;
    }
    if (tokens_[first].type != TokenType::Variable) return "$x";
    return trimmed(line_.substr(starts_[first], byte - starts_[first]));
  }

  // The "$" stays in token.text, and a "$" with no name character after it fails.
  Token variable() {
    Token token = make(TokenType::Variable, here());
    size_t start = i_++;
    while (!atEnd() && isNameChar(peek())) ++i_;
    if (i_ == start + 1) fail(start, "a variable needs a name after '$'");
    token.text = std::string(line_.substr(start, i_ - start));
    return token;
  }

  // A name runs over letters, digits, underscores and single spaces that a letter follows, so
  // that "BLOB TO DOCUMENT" is one name; the space before "(" is not part of it.
  Token name() {
    // A space is only taken when a letter or underscore follows it, so a name never ends in a
    // space, and "Abc 1" reads as the name "Abc" then the number 1.
    Token token = make(TokenType::Name, here());
    size_t start = i_;
    while (!atEnd()) {
      if (isNameChar(peek())) {
        ++i_;
      } else if (peek() == ' ' && isNameStart(peek(1))) {
        ++i_;
      } else {
        break;
      }
    }
    token.text = std::string(line_.substr(start, i_ - start));
    return token;
  }

  // Growth stops once value passes kLongintMax while digits are still consumed and counted, so the
  // int64_t cannot overflow and an over-long number still fails its range check: eleven nines stop
  // growing at 9999999999.
  int64_t digits(size_t& count) {
    int64_t value = 0;
    count = 0;
    while (!atEnd() && isDigit(peek())) {
      if (value <= kLongintMax) value = value * 10 + (peek() - '0');
      ++i_;
      ++count;
    }
    return value;
  }

  // The sign is consumed here and applied before the range check, so -2147483648 is accepted while
  // 2147483648 fails. A point makes a real only when a digit follows it.
  Token number() {
    Token token = make(TokenType::Number, here());
    size_t start = i_;
    bool negative = peek() == '-';
    if (peek() == '-' || peek() == '+') ++i_;
    if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'X')) {
      return hexadecimal(token, start, negative);
    }
    size_t count = 0;
    int64_t value = digits(count);
    if (peek() == '.' && isDigit(peek(1))) return real(token, start);
    if (isNameChar(peek())) fail(i_, "a number cannot go on with '" + characterAt(i_) + "'");
    value = negative ? -value : value;
    if (value < kLongintMin || value > kLongintMax) {
      fail(start, "the number is out of the range of a longint");
    }
    token.number = value;
    return token;
  }

  // 4D's hexadecimal literals (0x0800): up to 32 bits, which are the longint's own, so that a
  // mask such as 0xFFFFFFFF is -1 as in 4D's bitwise operations.
  Token hexadecimal(Token token, size_t start, bool negative) {
    // Growth stops once the value passes 32 bits, so any longer run fails the range check. In
    // range, the 32 bits are read as signed: 0xFFFFFFFF becomes -1 and 0x80000000 becomes
    // -2147483648. A leading "-" then negates, so -0x80000000 becomes 2147483648 and is refused.
    i_ += 2;
    if (!isHexDigit(peek())) fail(i_, "a hexadecimal number needs digits after 0x");
    int64_t value = 0;
    while (!atEnd() && isHexDigit(peek())) {
      if (value <= kLongintBits) value = value * 16 + hexValue(peek());
      ++i_;
    }
    if (isNameChar(peek())) fail(i_, "a number cannot go on with '" + characterAt(i_) + "'");
    if (value > kLongintBits) fail(start, "the number is out of the range of a longint");
    value = static_cast<int32_t>(static_cast<uint32_t>(value));
    token.number = negative ? -value : value;
    if (token.number > kLongintMax) fail(start, "the number is out of the range of a longint");
    return token;
  }

  // A real: digits, a point and digits, read again in full by strtod.
  Token real(Token token, size_t start) {
    // The whole span from `start`, sign included, goes to strtod, so the digits number accumulated
    // are not used; only digits are read after the point, so no exponent form is taken.
    ++i_;
    while (!atEnd() && isDigit(peek())) ++i_;
    if (isNameChar(peek())) fail(i_, "a number cannot go on with '" + characterAt(i_) + "'");
    token.isReal = true;
    token.real = std::strtod(std::string(line_.substr(start, i_ - start)).c_str(), nullptr);
    return token;
  }

  // Called with i_ on the character after the backslash, which text() then steps past. A backslash
  // at the very end of the line reports an unclosed text; any other unknown escape fails at the
  // backslash.
  char escaped(size_t backslash) {
    switch (peek()) {
      case 'r':
        return '\r';
      case 'n':
        return '\n';
      case 't':
        return '\t';
      case '"':
        return '"';
      case '\\':
        return '\\';
      case '\0':
        if (atEnd()) fail(backslash, "the text has no closing '\"'");
        break;
      default:
        break;
    }
    fail(backslash, "unknown escape '\\" + characterAt(i_) + "' (use \\r \\n \\t \\\" \\\\)");
  }

  // Bytes other than escapes are copied unchanged, so UTF-8 passes through whole. A text must
  // close on its own line, and the final ++i_ steps past the closing quote.
  Token text() {
    Token token = make(TokenType::Text, here());
    size_t start = i_++;
    while (true) {
      if (atEnd()) fail(start, "the text has no closing '\"'");
      char c = peek();
      if (c == '"') break;
      if (c == '\\') {
        size_t backslash = i_++;
        token.text += escaped(backslash);
      } else {
        token.text += c;
      }
      ++i_;
    }
    ++i_;
    return token;
  }

  // Reads a field of digits ending at `separator`; fails at the literal's start otherwise.
  int64_t field(size_t start, char separator, const char* what) {
    size_t count = 0;
    int64_t value = digits(count);
    // A field with no digits fails here; its separator is consumed on success.
    if (count == 0 || peek() != separator) fail(start, std::string("malformed ") + what);
    ++i_;
    return value;
  }

  // !0000-00-00! is accepted as the empty date. Any other date must name a real day with a year up
  // to 32767, which also keeps the int16_t fields in range; February 29 of a year not divisible by
  // 4 fails.
  Token date() {
    Token token = make(TokenType::Date, here());
    size_t start = i_++;
    const char* what = "date (write !YYYY-MM-DD!)";
    int64_t year = field(start, '-', what);
    int64_t month = field(start, '-', what);
    int64_t day = field(start, '!', what);
    bool empty = year == 0 && month == 0 && day == 0;
    bool valid = year <= 32767 && month >= 1 && month <= 12 && day >= 1 &&
                 day <= daysInMonth(static_cast<int>(year), static_cast<int>(month));
    if (!empty && !valid) fail(start, "no such date");
    token.date = host::Date{static_cast<int16_t>(day), static_cast<int16_t>(month),
                            static_cast<int16_t>(year)};
    return token;
  }

  // Hours have no upper limit but the longint range, so ?100:00:00? is 360000 seconds, while
  // minutes and seconds must be at most 59. ?01:02:03? gives 3723.
  Token time() {
    Token token = make(TokenType::Time, here());
    size_t start = i_++;
    const char* what = "time (write ?HH:MM:SS?)";
    int64_t hours = field(start, ':', what);
    int64_t minutes = field(start, ':', what);
    int64_t seconds = field(start, '?', what);
    if (minutes > 59 || seconds > 59) fail(start, "no such time");
    token.number = hours * 3600 + minutes * 60 + seconds;
    if (token.number > kLongintMax) fail(start, "the time is out of the range of a longint");
    return token;
  }

  std::string_view line_;
  int lineNumber_;
  size_t i_ = 0;
  std::vector<Token> tokens_;
  std::vector<size_t> starts_;  // the byte where each token starts
  // Whether the token before the one being read ends a value; run sets it before each token.
  bool afterValue_ = false;
  // Mutable because positionOf is const yet keeps how far columns have been counted; column_ is
  // the column of byte countedTo_.
  mutable size_t countedTo_ = 0;
  mutable int column_ = 1;
};

}  // namespace

std::vector<Token> tokenizeLine(std::string_view line, int lineNumber) {
  return LineLexer(line, lineNumber).run();
}

// C0, C1 and F5 to FF never start a character, and a character cut off by the end of the text
// gives 0. E0 80 80 gives 0 as the second byte is below A0, ED A0 80 gives 0 as it is above 9F,
// and C3 A9 gives 2.
size_t utf8CharacterLength(std::string_view text, size_t at) {
  if (at >= text.size()) return 0;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[at + k]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  // The lowest and highest second byte each lead allows: no overlong form, no surrogate, nothing
  // past U+10FFFF.
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  }
  if (length == 0 || at + length > text.size()) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (size_t k = 2; k < length; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return 0;
  }
  return length;
}

// Texts, dates and times are described by kind rather than value and reals as "a number"; End, and
// any type not listed, reads as "the end of the line".
std::string describe(const Token& token) {
  switch (token.type) {
    case TokenType::Variable:
    case TokenType::Name:
      return "'" + token.text + "'";
    case TokenType::Number:
      return token.isReal ? "a number" : "the number " + std::to_string(token.number);
    case TokenType::Operator:
      return "'" + token.text + "'";
    case TokenType::Colon:
      return "':'";
    case TokenType::Text:
      return "a text";
    case TokenType::Date:
      return "a date";
    case TokenType::Time:
      return "a time";
    case TokenType::Assign:
      return "':='";
    case TokenType::LeftParen:
      return "'('";
    case TokenType::RightParen:
      return "')'";
    case TokenType::LeftBrace:
      return "'{'";
    case TokenType::RightBrace:
      return "'}'";
    case TokenType::Semicolon:
      return "';'";
    case TokenType::Comma:
      return "','";
    case TokenType::End:
      break;
  }
  return "the end of the line";
}

}  // namespace zuvhost
