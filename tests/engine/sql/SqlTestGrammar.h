// A small SQL grammar written with the parser's construct helpers, for the
// parser tests and the parser fuzz target:
//
//   Script    = { Statement | ';' } end-of-input
//   Statement = Select | Delete
//   Select    = SELECT Expr { ',' Expr } FROM Name [ WHERE Cond ]
//   Delete    = DELETE FROM Name [ WHERE Cond ]
//   Cond      = Expr '=' Expr
//   Expr      = Term { ( '+' | '-' ) Term }
//   Term      = Factor { '*' Factor }
//   Factor    = integer-literal | Name | '(' Expr ')'
//   Name      = Ident | quoted-name | quoted-temp-name
//
// The builder makes a tree of TTestNode; every node is owned from the
// moment it exists, and a left operand is moved into the operator node
// that takes it over.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "nxsqlParser.h"
#include "nxsqlTokenList.h"
#include "nxsqlTokenizer.h"

namespace nx::test {

struct TTestNode {
  std::string Kind;
  std::string Text;
  std::vector<std::unique_ptr<TTestNode>> Children;

  // Kind, or Kind:Text, then the children in parentheses.
  std::string Dump() const {
    std::string out = Text.empty() ? Kind : Kind + ":" + Text;
    if (!Children.empty()) {
      out += "(";
      for (size_t i = 0; i < Children.size(); ++i) {
        if (i > 0) out += " ";
        out += Children[i]->Dump();
      }
      out += ")";
    }
    return out;
  }
};

class TTestSqlParser : public TnxSQLParser {
public:
  using TnxSQLParser::TnxSQLParser;

  std::unique_ptr<TTestNode> Script;

protected:
  using TSlot = std::unique_ptr<TTestNode>;

  static TSlot NewNode(std::string kind, std::string text = {}) {
    auto node = std::make_unique<TTestNode>();
    node->Kind = std::move(kind);
    node->Text = std::move(text);
    return node;
  }
  static void AddChild(TTestNode* parent, TSlot child) {
    parent->Children.push_back(std::move(child));
  }

  bool SqlScript() override {
    return Rule(rScript, [&] {
      return Act([&] { Script = NewNode("script"); }) &&
             Rep([&] {
               return Alt([&] { return Statement(Script.get()); },
                          [&] { return Tok(tkSemicolon); });
             }) &&
             Tok(tkEof);
    });
  }

private:
  enum : int32_t { rScript = 1, rSelect, rDelete, rCond, rExpr, rTerm, rFactor, rName };

  bool Statement(TTestNode* parent) {
    return Alt([&] { return Select(parent); }, [&] { return Delete(parent); });
  }

  bool Select(TTestNode* parent) {
    TSlot node;
    return Rule(rSelect, [&] {
      return Tok(tkSELECT) && Act([&] { node = NewNode("select"); }) &&
             List(tkComma, [&] { return Expr(node.get()); }) && Tok(tkFROM) &&
             Name(node.get()) && Where(node.get()) &&
             Act([&] { AddChild(parent, std::move(node)); });
    });
  }

  bool Delete(TTestNode* parent) {
    TSlot node;
    return Rule(rDelete, [&] {
      return Tok(tkDELETE) && Act([&] { node = NewNode("delete"); }) && Tok(tkFROM) &&
             Name(node.get()) && Where(node.get()) &&
             Act([&] { AddChild(parent, std::move(node)); });
    });
  }

  bool Where(TTestNode* parent) {
    return Opt([&] { return Seq([&] { return Tok(tkWHERE) && Cond(parent); }); });
  }

  bool Cond(TTestNode* parent) {
    TSlot left, node;
    return Rule(rCond, [&] {
      return ExprInto(left) && Tok(tkEqual) && Act([&] {
               node = NewNode("=");
               AddChild(node.get(), std::move(left));
             }) &&
             Expr(node.get()) && Act([&] { AddChild(parent, std::move(node)); });
    });
  }

  bool Expr(TTestNode* parent) {
    TSlot expr;
    return ExprInto(expr) && Act([&] { AddChild(parent, std::move(expr)); });
  }

  // The expression's tree in result: each operator node takes the tree so
  // far as its left operand.
  bool ExprInto(TSlot& result) {
    return Rule(rExpr, [&] {
      return TermInto(result) && Rep([&] {
               return Seq([&] {
                 return Alt([&] { return Tok(tkPlus); }, [&] { return Tok(tkMinus); }) &&
                        Act([&] { Reparent(result, TokenTextA(PreviousToken())); }) &&
                        TermInto(Right(result));
               });
             });
    });
  }

  bool TermInto(TSlot& result) {
    return Rule(rTerm, [&] {
      return Factor(result) && Rep([&] {
               return Seq([&] {
                 return Tok(tkStar) && Act([&] { Reparent(result, "*"); }) &&
                        Factor(Right(result));
               });
             });
    });
  }

  bool Factor(TSlot& result) {
    return Rule(rFactor, [&] {
      return Alt(
          [&] {
            return Tok(tkIntegerLiteral) && Act([&] {
                     result = NewNode("int", std::to_string(PreviousTokenInt64()));
                   });
          },
          [&] {
            PTokenEntry name = nullptr;
            return NameToken(name) &&
                   Act([&] { result = NewNode("name", TokenUnquotedTextA(name)); });
          },
          [&] { return Tok(tkLParen) && ExprInto(result) && Tok(tkRParen); });
    });
  }

  bool Name(TTestNode* parent) {
    PTokenEntry name = nullptr;
    return NameToken(name) &&
           Act([&] { AddChild(parent, NewNode("name", TokenUnquotedTextA(name))); });
  }

  bool NameToken(PTokenEntry& token) {
    return Rule(rName, [&] {
      return Alt([&] { return Ident(); }, [&] { return Tok(tkQuotedName); },
                 [&] { return Tok(tkQuotedTempName); }) &&
             Act([&] { token = PreviousToken(); });
    });
  }

  // An operator node takes over the tree so far; its right operand is
  // built into the slot that Right gives.
  static void Reparent(TSlot& result, std::string op) {
    TSlot node = NewNode(std::move(op));
    node->Children.push_back(std::move(result));
    node->Children.push_back(nullptr);
    result = std::move(node);
  }
  // While recognising there is no tree: a scratch slot that stays empty.
  TSlot& Right(TSlot& result) {
    return result ? result->Children.back() : FScratch;
  }

  TSlot FScratch;
};

}  // namespace nx::test
