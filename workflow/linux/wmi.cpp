/*
 * Answers WMI queries on Linux and runs them as a workflow task. The query text is cut into
 * tokens, parsed into a class, a selection and a condition tree, and then run against the objects
 * the class's provider enumerates. Each object that passes the conditions becomes a dictionary
 * with WMI's system properties first and the selected properties after them, every value passing
 * through a variant as it would from the Windows service. The task reads its arguments, runs the
 * query, filters the objects by key and picks the next action by whether anything is left. A query
 * outside the supported grammar is refused before the provider is asked for objects.
 */
#include "workflow/linux/wmi.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/str.h"
#include "workflow/linux/wmi-internal.h"

static const char kModule[] = "workflow/linux/wmi";

namespace {

// ---- Names ------------------------------------------------------------------------------------

bool SameName(const std::string &a, const char *b) { return String_EqualsIgnoreCase(a.c_str(), b); }

// The cast to unsigned char matters: tolower is undefined for a negative char, which any byte
// above 127 is where char is signed.
std::string Lower(const std::string &text) {
  std::string out = text;
  for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "root\cimv2" with either slash, optionally after "\\.\" or "\\localhost\".
bool KnownNamespace(const char *name_space) {
  // No namespace at all stands for the default one, so a task without a server argument passes.
  if (name_space == nullptr || name_space[0] == '\0') return true;
  std::string path = Lower(name_space);
  // Slashes are unified before the prefixes are tested, so "//./ROOT/CIMV2" becomes
  // "\\.\root\cimv2", loses its prefix and matches.
  for (char &c : path)
    if (c == '/') c = '\\';
  for (const char *prefix : {"\\\\.\\", "\\\\localhost\\"})
    if (path.rfind(prefix, 0) == 0) {
      path.erase(0, std::strlen(prefix));
      // One prefix at most is removed; a second one stays in the path and makes the comparison
      // fail.
      break;
    }
  return path == "root\\cimv2";
}

// ---- Tokens -----------------------------------------------------------------------------------

enum TokenKind { TOKEN_END, TOKEN_NAME, TOKEN_STRING, TOKEN_NUMBER, TOKEN_SYMBOL };

// One word of the query. Keywords are plain names here; the parser tells them apart by position,
// ignoring case.
struct Token {
  TokenKind kind = TOKEN_END;
  std::string text; // names as written, strings unquoted, symbols as written
};

// Splits the query; false for a character or a string WQL does not have.
bool Tokenize(const char *query, std::vector<Token> *tokens) {
  // Each turn skips blanks and then reads one token, moving p past it. No end token is stored: the
  // parser supplies one when it runs off the list.
  const char *p = query;
  while (true) {
    while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) p++;
    if (*p == '\0') break;
    Token token;
    unsigned char c = static_cast<unsigned char>(*p);
    if (std::isalpha(c) || c == '_') {
      const char *start = p;
      while (std::isalnum(static_cast<unsigned char>(*p)) || *p == '_') p++;
      token = {TOKEN_NAME, std::string(start, static_cast<size_t>(p - start))};
    } else if (std::isdigit(c) || ((c == '-' || c == '+' || c == '.') && p[1] != '\0' &&
                                   (std::isdigit(static_cast<unsigned char>(p[1])) || p[1] == '.'))) {
      char *end = nullptr;
      // strtod only finds where the number ends. The text is kept and read again as long double
      // when the literal is parsed, so large 64-bit values do not pass through a double.
      std::strtod(p, &end);
      if (end == p) return false;
      // A hexadecimal number reads as strtod reads it, so the names after it stay apart.
      token = {TOKEN_NUMBER, std::string(p, static_cast<size_t>(end - p))};
      p = end;
      // A number must not run into a name: "5x" is refused instead of being read as 5 followed by
      // x.
      if (std::isalpha(static_cast<unsigned char>(*p)) || *p == '_') return false;
    } else if (c == '\'' || c == '"') {
      char quote = *p++;
      std::string text;
      while (*p != quote) {
        if (*p == '\0') return false; // unterminated
        // A backslash makes the next character literal, so 'it\'s' gives it's and '\\' gives one
        // backslash. This happens before LIKE sees the text, so a backslash cannot escape % or _
        // there unless it is doubled, and then it is an ordinary character.
        if (*p == '\\' && p[1] != '\0') p++;
        text += *p++;
      }
      p++;
      token = {TOKEN_STRING, text};
    } else {
      // The first match wins, so the two-character symbols must come before their one-character
      // beginnings; otherwise "<=" would be read as "<" and "=".
      static const char *const kSymbols[] = {"<>", "!=", "<=", ">=", "=", "<", ">", "(", ")", ",", "*"};
      bool found = false;
      for (const char *symbol : kSymbols)
        if (std::strncmp(p, symbol, std::strlen(symbol)) == 0) {
          token = {TOKEN_SYMBOL, symbol};
          p += std::strlen(symbol);
          found = true;
          break;
        }
      if (!found) return false;
    }
    tokens->push_back(token);
  }
  return true;
}

// ---- Conditions -------------------------------------------------------------------------------

enum ExprKind { EXPR_AND, EXPR_OR, EXPR_NOT, EXPR_COMPARE, EXPR_LIKE, EXPR_IS_NULL };
enum CompareOp { CMP_EQ, CMP_NE, CMP_LT, CMP_GT, CMP_LE, CMP_GE };

// The constant side of a comparison. Text is filled for numbers and booleans too, because a string
// property compares with the text even when the literal was written without quotes.
struct Literal {
  bool null = false;
  bool number = false;
  long double value = 0; // numbers and booleans
  std::string text;      // every literal's text ("TRUE", "5", the string)
};

// A node of the condition tree. AND, OR and NOT use only the children; the other kinds are leaves
// and use property, op, literal and negated.
struct Expr {
  ExprKind kind = EXPR_COMPARE;
  std::unique_ptr<Expr> left, right; // AND, OR; NOT uses left
  // Index into the class's properties. It stays -1 in AND, OR and NOT nodes, which is how a walk
  // over the tree recognises the leaves.
  int32_t property = -1;
  CompareOp op = CMP_EQ;
  Literal literal;
  bool negated = false; // NOT LIKE, IS NOT NULL
};

// The parsed query. After a successful parse cls is set, selected holds valid indexes without
// repeats, and where is null when there is no WHERE clause.
struct Query {
  const WmiClassDef *cls = nullptr;
  std::vector<int32_t> selected; // property indexes; every one for "*"
  bool all = false;
  std::unique_ptr<Expr> where;
};

// Recursive descent over the token list, one method per precedence level: Or calls And, And calls
// Unary, Unary calls Condition or goes back to Or for parentheses. A null expression means refusal
// and is passed straight up. The token list is held by reference and must outlive the parser.
class Parser {
public:
  Parser(const std::vector<Token> &tokens, Query *query) : tokens_(tokens), query_(query) {}

  bool Parse() {
    if (!Keyword("SELECT")) return false;
    // The names are collected first and resolved later, because the class that defines them comes
    // only after FROM.
    std::vector<std::string> names;
    if (Symbol("*")) {
      query_->all = true;
    } else {
      do {
        if (Peek().kind != TOKEN_NAME) return false;
        names.push_back(Next().text);
      } while (Symbol(","));
    }
    if (!Keyword("FROM") || Peek().kind != TOKEN_NAME) return false;
    std::string class_name = Next().text;
    // The class table ends with an entry whose name is null.
    for (const WmiClassDef *cls = WmiProviders_Classes(); cls->name != nullptr; cls++)
      if (SameName(class_name, cls->name)) query_->cls = cls;
    if (query_->cls == nullptr) {
      KVT_LOG(LOG_DEBUG, 0, "Unknown WMI class %s", class_name.c_str());
      return false;
    }
    if (query_->all) {
      for (int32_t i = 0; i < query_->cls->property_count; i++) query_->selected.push_back(i);
    } else {
      for (const std::string &name : names) {
        int32_t index = Property(name);
        if (index < 0) return false;
        // A property named twice is listed once, as the service does.
        bool listed = false;
        for (int32_t seen : query_->selected) listed = listed || seen == index;
        // "SELECT Name, name" therefore selects one property, and __PROPERTY_COUNT is 1. The order
        // of first mention is kept.
        if (!listed) query_->selected.push_back(index);
      }
    }
    if (Keyword("WHERE")) {
      query_->where = Or(0);
      if (query_->where == nullptr) return false;
    }
    // Anything left over, such as a clause this grammar does not have, refuses the whole query
    // instead of being ignored.
    return Peek().kind == TOKEN_END;
  }

private:
  const Token &Peek() const {
    // Static, so that the reference returned past the end of the list stays valid.
    static const Token kEnd;
    return at_ < tokens_.size() ? tokens_[at_] : kEnd;
  }
  const Token &Next() {
    const Token &token = Peek();
    if (at_ < tokens_.size()) at_++;
    return token;
  }
  bool IsKeyword(const char *word) const {
    return Peek().kind == TOKEN_NAME && SameName(Peek().text, word);
  }
  // Consumes the token only on a match, so callers can try one keyword after another without
  // having to step back.
  bool Keyword(const char *word) {
    if (!IsKeyword(word)) return false;
    at_++;
    return true;
  }
  bool Symbol(const char *symbol) {
    if (Peek().kind != TOKEN_SYMBOL || Peek().text != symbol) return false;
    at_++;
    return true;
  }

  // Needs query_->cls to be set, so it may run only after the FROM clause has been resolved.
  int32_t Property(const std::string &name) const {
    for (int32_t i = 0; i < query_->cls->property_count; i++)
      if (SameName(name, query_->cls->properties[i].name)) return i;
    KVT_LOG(LOG_DEBUG, 0, "Unknown WMI property %s.%s", query_->cls->name, name.c_str());
    return -1;
  }

  std::unique_ptr<Expr> Join(ExprKind kind, std::unique_ptr<Expr> left, std::unique_ptr<Expr> right) {
    auto expr = std::make_unique<Expr>();
    expr->kind = kind;
    expr->left = std::move(left);
    expr->right = std::move(right);
    return expr;
  }

  // Depth counts the nesting, so deep parentheses end in a refusal, not in
  // an exhausted stack.
  std::unique_ptr<Expr> Or(int depth) {
    // Checked on entry, since each parenthesis comes back here one level deeper. Chains such as a
    // OR b OR c are handled by the loop and do not add to the depth.
    if (depth > WMI_MAX_DEPTH) return nullptr;
    // And binds tighter because it is read as one operand of OR: "a OR b AND c" becomes a OR (b
    // AND c).
    std::unique_ptr<Expr> left = And(depth);
    while (left != nullptr && Keyword("OR")) {
      std::unique_ptr<Expr> right = And(depth);
      if (right == nullptr) return nullptr;
      // The tree grows to the left, so its height can reach the number of conditions. The limit on
      // conditions is thus also what bounds the recursion in Evaluate.
      left = Join(EXPR_OR, std::move(left), std::move(right));
    }
    return left;
  }

  std::unique_ptr<Expr> And(int depth) {
    std::unique_ptr<Expr> left = Unary(depth);
    while (left != nullptr && Keyword("AND")) {
      std::unique_ptr<Expr> right = Unary(depth);
      if (right == nullptr) return nullptr;
      left = Join(EXPR_AND, std::move(left), std::move(right));
    }
    return left;
  }

  std::unique_ptr<Expr> Unary(int depth) {
    // Repeated here because NOT calls Unary directly: a long "NOT NOT NOT ..." never passes
    // through Or and its check.
    if (depth > WMI_MAX_DEPTH) return nullptr;
    if (Keyword("NOT")) {
      // NOT takes only the next unary term: "NOT a AND b" means (NOT a) AND b.
      std::unique_ptr<Expr> inner = Unary(depth + 1);
      if (inner == nullptr) return nullptr;
      return Join(EXPR_NOT, std::move(inner), nullptr);
    }
    if (Symbol("(")) {
      std::unique_ptr<Expr> inner = Or(depth + 1);
      if (inner == nullptr || !Symbol(")")) return nullptr;
      return inner;
    }
    return Condition();
  }

  // Reads a string, a number, TRUE, FALSE or NULL. On anything else it returns false and leaves
  // the token unread.
  bool ReadLiteral(Literal *literal) {
    const Token &token = Peek();
    if (token.kind == TOKEN_STRING) {
      literal->text = token.text;
    } else if (token.kind == TOKEN_NUMBER) {
      literal->number = true;
      literal->value = std::strtold(token.text.c_str(), nullptr);
      literal->text = token.text;
    } else if (token.kind == TOKEN_NAME && (SameName(token.text, "TRUE") || SameName(token.text, "FALSE"))) {
      // Booleans become the numbers 1 and 0, so they compare with numeric properties, while their
      // text is normalised to upper case for string properties.
      literal->number = true;
      literal->value = SameName(token.text, "TRUE") ? 1 : 0;
      literal->text = SameName(token.text, "TRUE") ? "TRUE" : "FALSE";
    } else if (token.kind == TOKEN_NAME && SameName(token.text, "NULL")) {
      literal->null = true;
    } else {
      return false;
    }
    at_++;
    return true;
  }

  bool ReadOp(CompareOp *op) {
    static const struct {
      const char *symbol;
      CompareOp op;
    } kOps[] = {{"=", CMP_EQ}, {"<>", CMP_NE}, {"!=", CMP_NE}, {"<", CMP_LT},
                {">", CMP_GT}, {"<=", CMP_LE}, {">=", CMP_GE}};
    for (const auto &row : kOps)
      if (Symbol(row.symbol)) {
        *op = row.op;
        return true;
      }
    return false;
  }

  // Turns the operator round when the literal stands first: "5 < X" is stored as "X > 5". Equality
  // and inequality read the same both ways.
  static CompareOp Mirror(CompareOp op) {
    switch (op) {
    case CMP_LT: return CMP_GT;
    case CMP_GT: return CMP_LT;
    case CMP_LE: return CMP_GE;
    case CMP_GE: return CMP_LE;
    default: return op;
    }
  }

  // property op literal, literal op property, property [NOT] LIKE 'pattern',
  // property IS [NOT] NULL.
  std::unique_ptr<Expr> Condition() {
    // Counted over the whole query, not per level, so it limits wide queries where the depth check
    // limits nested ones.
    if (++conditions_ > WMI_MAX_CONDITIONS) return nullptr;
    auto expr = std::make_unique<Expr>();
    // TRUE, FALSE and NULL are names to the tokenizer, so they are ruled out here; otherwise "TRUE
    // = X" would be looked up as a property.
    if (Peek().kind == TOKEN_NAME && !IsLiteralName()) {
      expr->property = Property(Next().text);
      if (expr->property < 0) return nullptr;
      // A string array can be selected but not compared, so naming one in a condition refuses the
      // whole query.
      if (query_->cls->properties[expr->property].type == WMI_CIM_STRING_ARRAY) return nullptr;
      if (Keyword("IS")) {
        expr->kind = EXPR_IS_NULL;
        expr->negated = Keyword("NOT");
        return Keyword("NULL") ? std::move(expr) : nullptr;
      }
      // This NOT belongs to LIKE alone. "Name NOT LIKE 'a%'" is accepted, while "Name NOT = 'a'"
      // is refused below because negated is set.
      bool negated = Keyword("NOT");
      if (Keyword("LIKE")) {
        expr->kind = EXPR_LIKE;
        expr->negated = negated;
        if (Peek().kind != TOKEN_STRING) return nullptr;
        expr->literal.text = Next().text;
        return expr;
      }
      if (negated || !ReadOp(&expr->op) || !ReadLiteral(&expr->literal)) return nullptr;
      return expr;
    }
    if (!ReadLiteral(&expr->literal) || !ReadOp(&expr->op) || Peek().kind != TOKEN_NAME)
      return nullptr;
    expr->op = Mirror(expr->op);
    expr->property = Property(Next().text);
    if (expr->property < 0) return nullptr;
    if (query_->cls->properties[expr->property].type == WMI_CIM_STRING_ARRAY) return nullptr;
    return expr;
  }

  bool IsLiteralName() const {
    return IsKeyword("TRUE") || IsKeyword("FALSE") || IsKeyword("NULL");
  }

  const std::vector<Token> &tokens_;
  size_t at_ = 0;
  int32_t conditions_ = 0;
  Query *query_;
};

// ---- Evaluation -------------------------------------------------------------------------------

bool IsNumeric(WmiCimType type) {
  return type != WMI_CIM_STRING && type != WMI_CIM_DATETIME && type != WMI_CIM_STRING_ARRAY;
}

// The type decides which field of the value is read: unsigned types use natural, reals use real,
// and signed types and booleans use integer.
long double NumberOf(const WmiValue &value, WmiCimType type) {
  switch (type) {
  case WMI_CIM_UINT8:
  case WMI_CIM_UINT16:
  case WMI_CIM_UINT32:
  case WMI_CIM_UINT64: return static_cast<long double>(value.natural);
  case WMI_CIM_REAL64: return value.real;
  default: return static_cast<long double>(value.integer);
  }
}

// The text that LIKE and object paths see. Reals get the six decimals of to_string, so 2.5 becomes
// "2.500000" and a LIKE pattern has to allow for them.
std::string TextOf(const WmiValue &value, WmiCimType type) {
  if (!IsNumeric(type)) return value.text;
  if (type == WMI_CIM_BOOLEAN) return value.integer != 0 ? "TRUE" : "FALSE";
  if (type == WMI_CIM_REAL64) return std::to_string(value.real);
  if (type == WMI_CIM_UINT8 || type == WMI_CIM_UINT16 || type == WMI_CIM_UINT32 ||
      type == WMI_CIM_UINT64)
    return std::to_string(value.natural);
  return std::to_string(value.integer);
}

// Orders byte by byte after folding case; when one string begins the other, the shorter comes
// first. "ab" equals "AB" and sorts before "abc".
int CompareIgnoreCase(const std::string &a, const std::string &b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; i++) {
    int x = std::tolower(static_cast<unsigned char>(a[i]));
    int y = std::tolower(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// One element of a LIKE pattern: "%", "_", a set "[...]" or one character.
struct LikeElement {
  char kind; // '%', '_', '[' or 'c'
  bool negate = false;
  // Inclusive bounds, already folded to lower case. A single character is a range with equal ends.
  std::vector<std::pair<unsigned char, unsigned char>> ranges; // sets and characters
};

unsigned char Fold(char c) {
  return static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(c)));
}

// False for an open set: such a pattern matches nothing.
bool ReadPattern(const char *pattern, std::vector<LikeElement> *elements) {
  for (const char *p = pattern; *p != '\0'; p++) {
    LikeElement element;
    if (*p == '%' || *p == '_') {
      element.kind = *p;
    } else if (*p == '[') {
      element.kind = '[';
      p++;
      element.negate = *p == '^';
      if (element.negate) p++;
      const char *first = p;
      // A "]" right after the opening (or after "^") is an ordinary member, so "[]a]" matches "]"
      // or "a".
      while (*p != '\0' && (*p != ']' || p == first)) {
        unsigned char lo = Fold(*p), hi = lo;
        // A "-" just before the closing bracket is no range: "[a-]" holds "a" and "-", while
        // "[a-c]" becomes the single range a to c.
        if (p[1] == '-' && p[2] != '\0' && p[2] != ']') {
          hi = Fold(p[2]);
          p += 2;
        }
        element.ranges.emplace_back(lo, hi);
        p++;
      }
      if (*p != ']') return false;
    } else {
      element.kind = 'c';
      element.ranges.emplace_back(Fold(*p), Fold(*p));
    }
    elements->push_back(std::move(element));
  }
  return true;
}

bool MatchesOne(const LikeElement &element, char c) {
  if (element.kind == '_') return true;
  unsigned char folded = Fold(c);
  bool in = false;
  // Both ends of a range were folded when the pattern was read, so the character is folded too:
  // "[A-F]" matches "d".
  for (const auto &[lo, hi] : element.ranges) in = in || (folded >= lo && folded <= hi);
  return in != element.negate;
}

// WQL's LIKE: % any run, _ one character, [set] and [^set] with ranges; case
// ignored. Walks back only to the last %, so time stays text x pattern.
bool Like(const std::string &text, const char *pattern) {
  std::vector<LikeElement> elements;
  if (!ReadPattern(pattern, &elements)) return false;
  size_t t = 0, e = 0;
  // The position of the last % and the place in the text where its run currently ends; npos means
  // no % has been met yet.
  size_t star = std::string::npos, star_text = 0;
  while (t < text.size()) {
    if (e < elements.size() && elements[e].kind == '%') {
      star = e++;
      star_text = t;
    } else if (e < elements.size() && MatchesOne(elements[e], text[t])) {
      e++;
      t++;
    } else if (star != std::string::npos) {
      // On a mismatch the last % takes one more character and matching resumes behind it. With
      // "abcbd" and "%bd", the "b" at index 1 matches, "c" fails against "d", the run grows to
      // "abc", and then "bd" matches to the end.
      e = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (e < elements.size() && elements[e].kind == '%') e++;
  // With the text used up, trailing % elements match the empty run; anything else left in the
  // pattern means no match.
  return e == elements.size();
}

// Turns a three-way order (negative, zero, positive) into the answer for one operator, so numbers
// and strings share the same table.
bool Holds(CompareOp op, int order) {
  switch (op) {
  case CMP_EQ: return order == 0;
  case CMP_NE: return order != 0;
  case CMP_LT: return order < 0;
  case CMP_GT: return order > 0;
  case CMP_LE: return order <= 0;
  case CMP_GE: return order >= 0;
  }
  return false;
}

// Tests one object against the tree. The logic has two values, not SQL's three: a comparison with
// an absent value is false, and a NOT around it makes it true.
bool Evaluate(const Expr &expr, const WmiClassDef &cls, const WmiObject &object) {
  switch (expr.kind) {
  case EXPR_AND: return Evaluate(*expr.left, cls, object) && Evaluate(*expr.right, cls, object);
  case EXPR_OR: return Evaluate(*expr.left, cls, object) || Evaluate(*expr.right, cls, object);
  case EXPR_NOT: return !Evaluate(*expr.left, cls, object);
  default: break;
  }
  const WmiValue &value = object[expr.property];
  WmiCimType type = cls.properties[expr.property].type;
  // For IS NULL negated is false, so an absent value gives true; for IS NOT NULL both sides flip.
  if (expr.kind == EXPR_IS_NULL) return value.present == expr.negated;
  // An absent value fails NOT LIKE as well as LIKE, since presence is tested before the negation
  // applies.
  if (expr.kind == EXPR_LIKE)
    return value.present && Like(TextOf(value, type), expr.literal.text.c_str()) != expr.negated;
  // "= NULL" asks what IS NULL asks; any other comparison with nothing fails.
  if (expr.literal.null) {
    if (expr.op == CMP_EQ) return !value.present;
    if (expr.op == CMP_NE) return value.present;
    return false;
  }
  if (!value.present) return false;
  if (IsNumeric(type)) {
    long double wanted = expr.literal.value;
    // A quoted literal may be compared with a numeric property, but only if the whole string is a
    // number: '10' works, while '10 MB' makes the condition false for every operator, <> included.
    if (!expr.literal.number) {
      char *end = nullptr;
      wanted = std::strtold(expr.literal.text.c_str(), &end);
      if (end == expr.literal.text.c_str() || *end != '\0') return false;
    }
    long double have = NumberOf(value, type);
    return Holds(expr.op, have < wanted ? -1 : (have > wanted ? 1 : 0));
  }
  // Strings and datetimes compare as text without regard to case, so '10' sorts before '9' here.
  return Holds(expr.op, CompareIgnoreCase(value.text, expr.literal.text));
}

// ---- Objects ----------------------------------------------------------------------------------

WmiVariant VariantOf(const WmiValue &value, WmiCimType type) {
  WmiVariant variant;
  if (!value.present) return variant;
  switch (type) {
  case WMI_CIM_UINT8:
    variant.vt = WMI_VT_UI1;
    variant.unsigned_integer = value.natural & 0xff;
    break;
  case WMI_CIM_SINT16:
    variant.vt = WMI_VT_I2;
    variant.integer = value.integer;
    break;
  case WMI_CIM_UINT16:
  case WMI_CIM_UINT32:
    // The service hands both out as VT_I4.
    variant.vt = WMI_VT_I4;
    variant.integer = static_cast<int64_t>(value.natural);
    break;
  case WMI_CIM_SINT32:
    variant.vt = WMI_VT_I4;
    variant.integer = value.integer;
    break;
  case WMI_CIM_SINT64:
    // 64-bit integers travel as strings, as in WMI's own automation interface, so they end up as
    // text in the result, not as numbers.
    variant.vt = WMI_VT_BSTR;
    variant.text = std::to_string(value.integer);
    break;
  case WMI_CIM_UINT64:
    variant.vt = WMI_VT_BSTR;
    variant.text = std::to_string(value.natural);
    break;
  case WMI_CIM_REAL64:
    variant.vt = WMI_VT_R8;
    variant.real = value.real;
    break;
  case WMI_CIM_BOOLEAN:
    variant.vt = WMI_VT_BOOL;
    // The automation convention for true is -1, all bits set, not 1.
    variant.integer = value.integer != 0 ? -1 : 0;
    break;
  case WMI_CIM_STRING:
  case WMI_CIM_DATETIME:
    variant.vt = WMI_VT_BSTR;
    variant.text = value.text;
    break;
  case WMI_CIM_STRING_ARRAY:
    variant.vt = WMI_VT_BSTR | WMI_VT_ARRAY;
    for (const std::string &text : value.text_list) {
      WmiVariant element;
      element.vt = WMI_VT_BSTR;
      element.text = text;
      variant.elements.push_back(element);
    }
    break;
  }
  return variant;
}

WmiVariant TextVariant(const std::string &text) {
  WmiVariant variant;
  variant.vt = WMI_VT_BSTR;
  variant.text = text;
  return variant;
}

WmiVariant NumberVariant(int64_t number) {
  WmiVariant variant;
  variant.vt = WMI_VT_I4;
  variant.integer = number;
  return variant;
}

// The object's path relative to its namespace; empty when a key property
// was not selected (the service then leaves the path properties NULL).
std::string RelativePath(const Query &query, const WmiObject &object) {
  std::string path = query.cls->name;
  char separator = '.';
  for (int32_t i = 0; i < query.cls->property_count; i++) {
    const WmiPropertyDef &def = query.cls->properties[i];
    if (!def.key) continue;
    bool selected = false;
    for (int32_t index : query.selected) selected = selected || index == i;
    if (!selected) return "";
    std::string text = TextOf(object[i], def.type);
    path += separator;
    path += def.name;
    path += '=';
    if (IsNumeric(def.type)) {
      path += text;
    } else {
      path += '"';
      for (char c : text) {
        // Quotes and backslashes inside a quoted key value are escaped, so C:\a is written as
        // "C:\\a".
        if (c == '"' || c == '\\') path += '\\';
        path += c;
      }
      path += '"';
    }
    separator = ',';
  }
  return path;
}

// Appends one object to the result list. The system properties are written first, and the path,
// server and namespace are null together whenever the relative path is empty.
void AddObject(const Query &query, const WmiObject &object, const std::string &server,
               Dictionary *items) {
  Dictionary *item = nullptr;
  if (!Dictionary_AddDictionary(items, nullptr, &item, nullptr) || item == nullptr) return;
  std::string relative = RelativePath(query, object);
  WmiVariant null_value;
  Wmi_AddValue(item, "__GENUS", NumberVariant(2));
  Wmi_AddValue(item, "__CLASS", TextVariant(query.cls->name));
  Wmi_AddValue(item, "__RELPATH", relative.empty() ? null_value : TextVariant(relative));
  // Counts the selected properties only, not the system ones added here.
  Wmi_AddValue(item, "__PROPERTY_COUNT", NumberVariant(static_cast<int64_t>(query.selected.size())));
  Wmi_AddValue(item, "__SERVER", relative.empty() ? null_value : TextVariant(server));
  Wmi_AddValue(item, "__NAMESPACE", relative.empty() ? null_value : TextVariant("root\\cimv2"));
  Wmi_AddValue(item, "__PATH",
               relative.empty() ? null_value
                                : TextVariant("\\\\" + server + "\\root\\cimv2:" + relative));
  for (int32_t index : query.selected) {
    const WmiPropertyDef &def = query.cls->properties[index];
    Wmi_AddValue(item, def.name, VariantOf(object[index], def.type));
  }
}

bool AddText(Dictionary *dict, const char *name, const std::string &text, int32_t kind) {
  DictionaryItem *item = nullptr;
  return Dictionary_AppendItemWith(dict, name, kind, text.c_str(),
                                   static_cast<int32_t>(text.size()), &item);
}

// The scalar types of the conversion table; arrays of others are left out whole.
bool Convertible(uint16_t vt) {
  switch (vt) {
  case WMI_VT_NULL: case WMI_VT_I2: case WMI_VT_I4: case WMI_VT_I8: case WMI_VT_I1:
  case WMI_VT_UI1: case WMI_VT_UI2: case WMI_VT_UI4: case WMI_VT_UI8: case WMI_VT_R4:
  case WMI_VT_R8: case WMI_VT_BSTR: case WMI_VT_BOOL: return true;
  default: return false;
  }
}

// The caller passes vt separately, because array elements are read by the type of the array and
// not by their own.
bool AddScalar(Dictionary *dict, const char *name, const WmiVariant &value, uint16_t vt) {
  switch (vt) {
  case WMI_VT_NULL: return Dictionary_AddNull(dict, name, nullptr);
  case WMI_VT_I2:
  case WMI_VT_I4:
  case WMI_VT_I8: return Dictionary_AddInt64(dict, name, value.integer, nullptr);
  case WMI_VT_I1:
  case WMI_VT_UI1:
    // Either field may hold the byte, so both are combined; this relies on the unused one being
    // zero. The result is unsigned: a VT_I1 of -1 comes out as 255.
    return Dictionary_AddInt64(dict, name, static_cast<uint8_t>(value.integer | value.unsigned_integer), nullptr);
  // The unsigned types go out as text of kind Unknown; the 16- and 32-bit
  // ones are read signed.
  case WMI_VT_UI2:
    // For example 65535 goes out as the text "-1".
    return AddText(dict, name, std::to_string(static_cast<int16_t>(value.unsigned_integer)), DICTIONARY_KIND_UNKNOWN);
  case WMI_VT_UI4:
    return AddText(dict, name, std::to_string(static_cast<int32_t>(value.unsigned_integer)), DICTIONARY_KIND_UNKNOWN);
  case WMI_VT_UI8: return AddText(dict, name, std::to_string(value.unsigned_integer), DICTIONARY_KIND_UNKNOWN);
  case WMI_VT_R4: return Dictionary_AddFloat64(dict, name, static_cast<float>(value.real), nullptr);
  case WMI_VT_R8: return Dictionary_AddFloat64(dict, name, value.real, nullptr);
  case WMI_VT_BSTR: return AddText(dict, name, value.text, DICTIONARY_KIND_STRING);
  case WMI_VT_BOOL: return Dictionary_AddBoolean(dict, name, value.integer != 0, nullptr);
  default: return false;
  }
}

// ---- The task ---------------------------------------------------------------------------------

// The objects of a result List, in order.
std::vector<Dictionary *> Objects(Dictionary *items) {
  std::vector<Dictionary *> objects;
  DictionaryItem *item = nullptr;
  bool more = Dictionary_GetFirstItem(items, &item);
  while (more && item != nullptr) {
    Dictionary *child = nullptr;
    if (Dictionary_ItemGetChild(items, item, &child) && child != nullptr) objects.push_back(child);
    DictionaryItem *next = nullptr;
    more = Dictionary_ItemGetNext(items, item, &next);
    item = next;
  }
  return objects;
}

// Keeps in every object only the properties the task's "keys" List (or its
// "key") names.
void FilterItems(Task *task, Dictionary *items) {
  Dictionary *keys = nullptr;
  Dictionary *args = Task_GetArgs(task);
  // A separate dictionary, so that expansion is run on it and not on the task's own arguments. It
  // is released at the end whether or not it was used.
  Dictionary *names = Dictionary_Create();
  Dictionary *listed = nullptr;
  if (args != nullptr && Dictionary_GetList(args, "keys", &listed) && listed != nullptr) {
    Dictionary_Merge(names, listed, DICTIONARY_MERGE_APPEND_LISTS);
    Task_ExpandDictionary(task, names);
    keys = names;
  } else if (Task_HasArg(task, "key")) {
    char key[WMITASK_KEY_SIZE] = "";
    // If the key cannot be read in full, the buffer is emptied so that a cut name does not select
    // some other property.
    if (!Task_GetArgString(task, "key", key, sizeof(key))) key[0] = '\0';
    Dictionary_AddString(names, nullptr, key, nullptr);
    keys = names;
  }
  // With neither argument given keys stays null and the objects keep everything.
  if (keys != nullptr)
    for (Dictionary *object : Objects(items)) Dictionary_KeepKeysListed(object, keys);
  Dictionary_Release(&names);
}

// Filtering can empty an object without removing it from the list, so a match needs at least one
// object with an entry left, not just a non-empty list.
bool AnyObjectHolds(Dictionary *items) {
  for (Dictionary *object : Objects(items))
    if (Dictionary_GetCount(object) > 0) return true;
  return false;
}

} // namespace

// Adds a scalar directly, or an array as a list of unnamed elements. An empty array still gives an
// empty list.
bool Wmi_AddValue(Dictionary *dict, const char *name, const WmiVariant &value) {
  KVT_CHECK_POINTER(dict);
  if ((value.vt & WMI_VT_ARRAY) == 0) return AddScalar(dict, name, value, value.vt);
  uint16_t element_type = static_cast<uint16_t>(value.vt & ~WMI_VT_ARRAY);
  // Checked before the list is created, so an array of an unsupported type leaves nothing behind
  // in the dictionary.
  if (!Convertible(element_type)) return false;
  Dictionary *list = nullptr;
  if (!Dictionary_AddList(dict, name, &list, nullptr) || list == nullptr) return false;
  for (const WmiVariant &element : value.elements) AddScalar(list, nullptr, element, element_type);
  return true;
}

// Returns false only when the namespace or the query is refused. A valid query that finds nothing
// returns true and adds no items.
bool Wmi_Query(const char *name_space, const char *query_text, Dictionary *items) {
  KVT_CHECK_POINTER(items);
  if (!KnownNamespace(name_space)) {
    KVT_LOG(LOG_DEBUG, 0, "Unknown WMI namespace %s", name_space);
    return false;
  }
  if (query_text == nullptr) return false;
  std::vector<Token> tokens;
  Query query;
  if (!Tokenize(query_text, &tokens) || !Parser(tokens, &query).Parse()) {
    KVT_LOG(LOG_DEBUG, 0, "WMI query refused: %.200s", query_text);
    return false;
  }
  // Tells the provider which properties are needed. Those used only in WHERE count too: "SELECT A
  // FROM X WHERE B = 4" marks both A and B, though only A is handed out.
  std::vector<bool> wanted(query.cls->property_count, query.all);
  for (int32_t index : query.selected) wanted[index] = true;
  std::vector<const Expr *> pending;
  if (query.where != nullptr) pending.push_back(query.where.get());
  // Visits the tree with an explicit stack. Order does not matter, as each leaf only sets a flag.
  while (!pending.empty()) {
    const Expr *expr = pending.back();
    pending.pop_back();
    if (expr->left != nullptr) pending.push_back(expr->left.get());
    if (expr->right != nullptr) pending.push_back(expr->right.get());
    if (expr->property >= 0) wanted[expr->property] = true;
  }
  std::vector<WmiObject> objects;
  query.cls->enumerate(wanted, &objects);
  std::string server = WmiProviders_ServerName();
  for (const WmiObject &object : objects)
    if (query.where == nullptr || Evaluate(*query.where, *query.cls, object))
      AddObject(query, object, server, items);
  return true;
}

// The class id and start handler given here must be the same ones used in WmiTask_Delete and when
// the handler is cast back, as they identify the object.
void *WmiTask_Create(Task *task) {
  return TASKLIB_CREATE(WmiTask, WMITASK_CLASS_ID, WmiTask_Delete, task, WmiTask_OnTaskStart);
}

void WmiTask_Delete(void *handler_address) {
  TaskLib_DeleteHandler(handler_address, WMITASK_CLASS_ID, WmiTask_OnTaskStart);
}

// Runs the whole query within the start call. Failing to run the query does not end the task here:
// the status is still reported, and matched stays false.
bool WmiTask_OnTaskStart(void *user, const char *, const char *, const char *, Dictionary *) {
  Task *task = TaskLib_As<WmiTask>(user, WMITASK_CLASS_ID)->task;
  if (!Task_HasArg(task, "query")) return TaskLib_FailMissing(task, "query");
  char server[WMITASK_SERVER_SIZE] = "";
  char query[WMITASK_QUERY_SIZE] = "";
  // A missing server argument is fine and leaves the buffer empty; only one that is present but
  // cannot be read in full counts as a failure.
  bool server_fits = !Task_HasArg(task, "server") || Task_GetArgString(task, "server", server, sizeof(server));
  // A cut query or namespace would ask something else: it fails as a bad query does.
  bool query_fits = Task_GetArgString(task, "query", query, sizeof(query));
  if (!query_fits) Task_Log(task, "WMI query is too long");
  if (!server_fits) Task_Log(task, "WMI namespace is too long");

  Dictionary *result = Dictionary_Create();
  Dictionary *items = nullptr;
  Dictionary_SetList(result, "items", nullptr, &items);
  bool ok = query_fits && server_fits && items != nullptr && Wmi_Query(server, query, items);
  if (!ok) Task_Log(task, "WMI query failed: %s", query);
  if (Task_IsVerbose(task)) {
    Task_Log(task, "Raw query results");
    Dictionary_Dump(result);
  }
  // Done after the raw dump, so verbose logs show the objects both before and after filtering.
  if (ok) FilterItems(task, items);
  bool matched = ok && AnyObjectHolds(items);
  // Counts the objects that passed the conditions, including those the key filter emptied, so
  // itemCount can be above zero while the action is notMatched.
  Dictionary_SetInt64(result, "itemCount", items != nullptr ? Dictionary_GetCount(items) : 0);
  if (Task_IsVerbose(task)) {
    Task_Log(task, "Query results");
    Dictionary_Dump(result);
  }
  Task_ReportStatus(task, result);
  Dictionary_Release(&result);
  // Errors recorded on the task take priority: it completes without running either action.
  if (Task_GetErrorCount(task) > 0) return Task_Complete(task, nullptr);
  return Task_RunAction(task, matched ? "matched" : "notMatched", task, Task_CompleteCallback);
}
