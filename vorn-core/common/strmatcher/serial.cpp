// The serialised form of the perfect-hash group, and its reader. The reader takes bytes from
// a file made elsewhere: every length, index and table is checked before the group is handed
// out, so a bad file is an error, never an out-of-range read at match time.
#include <bit>

#include "vorn-core/common/strmatcher/objstream.h"
#include "vorn-core/common/strmatcher/strmatcher.h"

namespace vorn::strmatcher {
namespace {

using objstream::Kind;
using objstream::Reader;
using objstream::TypeDesc;
using objstream::Writer;

// The names under which the four matcher kinds are registered in the stream.
constexpr std::string_view kFullName = "strmatcher.Full";
constexpr std::string_view kSubstrName = "strmatcher.Substr";
constexpr std::string_view kDomainName = "strmatcher.Domain";
constexpr std::string_view kRegexName = "strmatcher.Regex";

TypeDesc EdgeType() {
  return TypeDesc::RecordOf("Edge",
                            {{"Type", TypeDesc::Scalar(Kind::Bool)}, {"NextNode", TypeDesc::Scalar(Kind::Int)}});
}
TypeDesc MatchTypeType() {
  return TypeDesc::RecordOf("MatchType",
                            {{"Type", TypeDesc::Scalar(Kind::Uint)}, {"Exist", TypeDesc::Scalar(Kind::Bool)}});
}
TypeDesc AutomatonType() {
  return TypeDesc::RecordOf("ACAutomaton", {{"Trie", TypeDesc::ListOf(TypeDesc::ListOf(EdgeType()))},
                                            {"Fail", TypeDesc::ListOf(TypeDesc::Scalar(Kind::Int))},
                                            {"Exists", TypeDesc::ListOf(MatchTypeType())},
                                            {"Count", TypeDesc::Scalar(Kind::Int)}});
}
// M is of kind Any, so this descriptor fixes no layout for it: WriteMatcher puts a registered name
// and a type of its own in front of each value, and ReadMatcher takes them off again.
TypeDesc EntryType() {
  return TypeDesc::RecordOf("MatcherEntry", {{"M", TypeDesc::Scalar(Kind::Any)}, {"Id", TypeDesc::Scalar(Kind::Uint)}});
}
// The order of the fields is the order in which Serialize writes the values, and the kinds must
// agree with its calls: the masks go through Int, ids and level entries through Uint.
TypeDesc GroupType() {
  auto u32list = TypeDesc::ListOf(TypeDesc::Scalar(Kind::Uint));
  return TypeDesc::RecordOf("MphMatcherGroup", {{"Ac", TypeDesc::OptionalOf(AutomatonType())},
                                                {"OtherMatchers", TypeDesc::ListOf(EntryType())},
                                                {"Rules", TypeDesc::ListOf(TypeDesc::Scalar(Kind::String))},
                                                {"Level0", u32list},
                                                {"Level0Mask", TypeDesc::Scalar(Kind::Int)},
                                                {"Level1", u32list},
                                                {"Level1Mask", TypeDesc::Scalar(Kind::Int)},
                                                {"Count", TypeDesc::Scalar(Kind::Uint)}});
}

// Writes one Any value in three parts: the registered name, the type, the value. ReadMatcher reads
// them in the same order. Full, Substr and Domain patterns are bare strings, while a regex is a
// record with one field, so its value starts with a field count.
void WriteMatcher(Writer& w, const Matcher& m) {
  switch (m.Kind()) {
    case Type::Full:
    case Type::Substr:
    case Type::Domain:
      w.Str(m.Kind() == Type::Full ? kFullName : m.Kind() == Type::Substr ? kSubstrName : kDomainName);
      w.Type(TypeDesc::Scalar(Kind::String));
      w.Str(m.Pattern());
      break;
    case Type::Regex: {
      w.Str(kRegexName);
      auto t = TypeDesc::RecordOf("RegexMatcher", {{"Pattern", TypeDesc::Scalar(Kind::String)}});
      w.Type(t);
      w.Count(1);
      w.Str(m.Pattern());
      break;
    }
  }
}

base::Error Bad(std::string_view what) { return base::Error::New("bad matcher group: " + std::string(what)); }

// Reads a list of unsigned values that must fit 32 bits.
base::Result<void> ReadU32List(Reader& r, const TypeDesc& t, std::string_view what, std::vector<uint32_t>& out) {
  BASE_RETURN_IF_ERROR(objstream::Expect(t, Kind::List, what));
  BASE_RETURN_IF_ERROR(objstream::Expect(t.elems[0], Kind::Uint, what));
  BASE_ASSIGN_OR_RETURN(auto n, r.Count());
  out.clear();
  out.reserve(static_cast<size_t>(n));
  for (uint64_t i = 0; i < n; ++i) {
    BASE_ASSIGN_OR_RETURN(auto v, r.Uint());
    // Tested before the cast. 2^33 would otherwise be cut to 0, which looks like a good index and
    // would get past the later range checks.
    if (v > UINT32_MAX) return base::Fail(Bad(std::string(what) + " entry exceeds 32 bits"));
    out.push_back(static_cast<uint32_t>(v));
  }
  return base::Ok();
}

// The signed twin of ReadU32List. It puts no limit on the values, since the node count they must
// stay below may come later in the stream; ReadAutomaton checks them once all its tables are in.
base::Result<void> ReadI64List(Reader& r, const TypeDesc& t, std::string_view what, std::vector<int64_t>& out) {
  BASE_RETURN_IF_ERROR(objstream::Expect(t, Kind::List, what));
  BASE_RETURN_IF_ERROR(objstream::Expect(t.elems[0], Kind::Int, what));
  BASE_ASSIGN_OR_RETURN(auto n, r.Count());
  out.clear();
  out.reserve(static_cast<size_t>(n));
  for (uint64_t i = 0; i < n; ++i) {
    BASE_ASSIGN_OR_RETURN(auto v, r.Int());
    out.push_back(v);
  }
  return base::Ok();
}

base::Result<std::shared_ptr<Matcher>> ReadMatcher(Reader& r) {
  BASE_ASSIGN_OR_RETURN(auto name, r.Str());
  BASE_ASSIGN_OR_RETURN(auto t, r.Type());
  if (name == kRegexName) {
    BASE_RETURN_IF_ERROR(objstream::Expect(t, Kind::Record, "RegexMatcher"));
    // FieldSlots pairs each field of the stream with its place in the list of wanted names. If the
    // stream had Extra before Pattern, slots[1] would be 0 and slots[0] some other value, and
    // Extra would be read past.
    auto slots = objstream::FieldSlots(t, {"Pattern"});
    BASE_RETURN_IF_ERROR(r.RecordStart(t));
    std::string pattern;
    for (size_t i = 0; i < slots.size(); ++i) {
      if (slots[i] == 0) {
        BASE_RETURN_IF_ERROR(objstream::Expect(t.fields[i], Kind::String, "Pattern"));
        BASE_ASSIGN_OR_RETURN(auto p, r.Str());
        pattern = std::string(p);
      } else {
        BASE_RETURN_IF_ERROR(r.Skip(t.fields[i]));
      }
    }
    // Compiled at its first use; a pattern that does not compile matches nothing.
    return std::shared_ptr<Matcher>(std::make_shared<RegexMatcher>(std::move(pattern)));
  }
  Type kind;
  if (name == kFullName) {
    kind = Type::Full;
  } else if (name == kSubstrName) {
    kind = Type::Substr;
  } else if (name == kDomainName) {
    kind = Type::Domain;
  } else {
    return base::Fail(Bad("matcher kind not registered: " + std::string(name)));
  }
  BASE_RETURN_IF_ERROR(objstream::Expect(t, Kind::String, "M"));
  BASE_ASSIGN_OR_RETURN(auto p, r.Str());
  return New(kind, std::string(p));
}

base::Result<void> ReadEntries(Reader& r, const TypeDesc& t, std::vector<MatcherEntry>& out) {
  BASE_RETURN_IF_ERROR(objstream::Expect(t, Kind::List, "OtherMatchers"));
  const TypeDesc& et = t.elems[0];
  BASE_RETURN_IF_ERROR(objstream::Expect(et, Kind::Record, "OtherMatchers"));
  auto slots = objstream::FieldSlots(et, {"M", "Id"});
  for (size_t i = 0; i < slots.size(); ++i) {
    if (slots[i] == 0) BASE_RETURN_IF_ERROR(objstream::Expect(et.fields[i], Kind::Any, "M"));
    if (slots[i] == 1) BASE_RETURN_IF_ERROR(objstream::Expect(et.fields[i], Kind::Uint, "Id"));
  }
  BASE_ASSIGN_OR_RETURN(auto n, r.Count());
  for (uint64_t k = 0; k < n; ++k) {
    BASE_RETURN_IF_ERROR(r.RecordStart(et));
    MatcherEntry e;
    for (size_t i = 0; i < slots.size(); ++i) {
      if (slots[i] == 0) {
        BASE_ASSIGN_OR_RETURN(auto m, ReadMatcher(r));
        e.M = std::move(m);
      } else if (slots[i] == 1) {
        BASE_ASSIGN_OR_RETURN(auto id, r.Uint());
        if (id > UINT32_MAX) return base::Fail(Bad("matcher id exceeds 32 bits"));
        e.Id = static_cast<uint32_t>(id);
      } else {
        BASE_RETURN_IF_ERROR(r.Skip(et.fields[i]));
      }
    }
    // A descriptor with no M field passes the checks above, since they look only at fields that
    // are there. The entry then still holds an empty pointer, which is refused here before a match
    // can call through it.
    if (!e.M) return base::Fail(Bad("matcher entry without matcher"));
    out.push_back(std::move(e));
  }
  return base::Ok();
}

// Reads the nested lists node by node and checks only their form. Whether NextNode names a node
// cannot be told here, as an edge of node 0 may point to node 5, which has not been read yet;
// ReadAutomaton does that afterwards.
base::Result<void> ReadTrie(Reader& r, const TypeDesc& t, ACAutomaton& ac) {
  BASE_RETURN_IF_ERROR(objstream::Expect(t, Kind::List, "Trie"));
  BASE_RETURN_IF_ERROR(objstream::Expect(t.elems[0], Kind::List, "Trie"));
  const TypeDesc& et = t.elems[0].elems[0];
  BASE_RETURN_IF_ERROR(objstream::Expect(et, Kind::Record, "Trie"));
  auto slots = objstream::FieldSlots(et, {"Type", "NextNode"});
  for (size_t i = 0; i < slots.size(); ++i) {
    if (slots[i] == 0) BASE_RETURN_IF_ERROR(objstream::Expect(et.fields[i], Kind::Bool, "Edge.Type"));
    if (slots[i] == 1) BASE_RETURN_IF_ERROR(objstream::Expect(et.fields[i], Kind::Int, "Edge.NextNode"));
  }
  BASE_ASSIGN_OR_RETURN(auto nodes, r.Count());
  ac.Trie.clear();
  for (uint64_t k = 0; k < nodes; ++k) {
    BASE_ASSIGN_OR_RETURN(auto edges, r.Count());
    // The loop below runs over the slots of the node and not over the count from the stream. With
    // a count of 52 it would take the length of the next node for its last edge.
    if (edges != ACAutomaton::kAlphabet) return base::Fail(Bad("automaton node without 53 edges"));
    auto& node = ac.Trie.emplace_back();
    for (auto& edge : node) {
      BASE_RETURN_IF_ERROR(r.RecordStart(et));
      for (size_t i = 0; i < slots.size(); ++i) {
        if (slots[i] == 0) {
          BASE_ASSIGN_OR_RETURN(auto b, r.Bool());
          edge.Type = b;
        } else if (slots[i] == 1) {
          BASE_ASSIGN_OR_RETURN(auto v, r.Int());
          edge.NextNode = v;
        } else {
          BASE_RETURN_IF_ERROR(r.Skip(et.fields[i]));
        }
      }
    }
  }
  return base::Ok();
}

base::Result<void> ReadExists(Reader& r, const TypeDesc& t, ACAutomaton& ac) {
  BASE_RETURN_IF_ERROR(objstream::Expect(t, Kind::List, "Exists"));
  const TypeDesc& et = t.elems[0];
  BASE_RETURN_IF_ERROR(objstream::Expect(et, Kind::Record, "Exists"));
  auto slots = objstream::FieldSlots(et, {"Type", "Exist"});
  for (size_t i = 0; i < slots.size(); ++i) {
    if (slots[i] == 0) BASE_RETURN_IF_ERROR(objstream::Expect(et.fields[i], Kind::Uint, "MatchType.Type"));
    if (slots[i] == 1) BASE_RETURN_IF_ERROR(objstream::Expect(et.fields[i], Kind::Bool, "MatchType.Exist"));
  }
  BASE_ASSIGN_OR_RETURN(auto n, r.Count());
  ac.Exists.clear();
  for (uint64_t k = 0; k < n; ++k) {
    BASE_RETURN_IF_ERROR(r.RecordStart(et));
    ACAutomaton::MatchType m;
    for (size_t i = 0; i < slots.size(); ++i) {
      if (slots[i] == 0) {
        BASE_ASSIGN_OR_RETURN(auto v, r.Uint());
        // Compared at full width before the cast, so a large number cannot be cut down to a known
        // kind. The bound relies on Type::Regex having the highest value.
        if (v > static_cast<uint64_t>(Type::Regex)) return base::Fail(Bad("unknown pattern kind in automaton"));
        m.Type = static_cast<Type>(v);
      } else if (slots[i] == 1) {
        BASE_ASSIGN_OR_RETURN(auto b, r.Bool());
        m.Exist = b;
      } else {
        BASE_RETURN_IF_ERROR(r.Skip(et.fields[i]));
      }
    }
    ac.Exists.push_back(m);
  }
  return base::Ok();
}

// Reads the fields in whatever order the stream has them, then checks the tables against each
// other. Those checks must wait for the end, because only the finished trie gives the node count
// the others are measured by.
base::Result<std::unique_ptr<ACAutomaton>> ReadAutomaton(Reader& r, const TypeDesc& t) {
  BASE_RETURN_IF_ERROR(objstream::Expect(t, Kind::Record, "Ac"));
  auto ac = std::make_unique<ACAutomaton>();
  // Starting from empty tables and a Count of -1 makes all four fields mandatory: one that is
  // missing leaves a size of 0 or a Count of -1, and the checks below refuse either.
  ac->Fail.clear();
  ac->Exists.clear();
  ac->Trie.clear();
  ac->Count = -1;
  auto slots = objstream::FieldSlots(t, {"Trie", "Fail", "Exists", "Count"});
  BASE_RETURN_IF_ERROR(r.RecordStart(t));
  for (size_t i = 0; i < slots.size(); ++i) {
    const TypeDesc& ft = t.fields[i];
    switch (slots[i]) {
      case 0:
        BASE_RETURN_IF_ERROR(ReadTrie(r, ft, *ac));
        break;
      case 1:
        BASE_RETURN_IF_ERROR(ReadI64List(r, ft, "Fail", ac->Fail));
        break;
      case 2:
        BASE_RETURN_IF_ERROR(ReadExists(r, ft, *ac));
        break;
      case 3: {
        BASE_RETURN_IF_ERROR(objstream::Expect(ft, Kind::Int, "Count"));
        BASE_ASSIGN_OR_RETURN(auto v, r.Int());
        ac->Count = v;
        break;
      }
      default:
        BASE_RETURN_IF_ERROR(r.Skip(ft));
    }
  }
  // Every table has one entry per node, the root included, and every link names a node.
  const auto n = static_cast<int64_t>(ac->Trie.size());
  // This has to be a check of its own. With empty tables and a Count of -1, the three checks that
  // follow would all agree: -1 equals 0 - 1, and both tables have 0 entries.
  if (n == 0) return base::Fail(Bad("automaton without a root"));
  // Count is the index of the last node, not the number of nodes: a trie of 4 nodes, root
  // included, has a Count of 3.
  if (ac->Count != n - 1) return base::Fail(Bad("automaton node count does not fit its trie"));
  if (static_cast<int64_t>(ac->Fail.size()) != n) return base::Fail(Bad("automaton failure table of wrong size"));
  if (static_cast<int64_t>(ac->Exists.size()) != n) return base::Fail(Bad("automaton existence table of wrong size"));
  for (int64_t f : ac->Fail) {
    if (f < 0 || f >= n) return base::Fail(Bad("automaton failure link out of range"));
  }
  for (const auto& node : ac->Trie) {
    for (const auto& e : node) {
      // Checked whatever the edge's Type says. With 4 nodes the links 0 to 3 pass, and -1 and 4
      // fail.
      if (e.NextNode < 0 || e.NextNode >= n) return base::Fail(Bad("automaton edge out of range"));
    }
  }
  return ac;
}

// A table of 8 needs the mask 7: any value masked with it falls in 0 to 7. A mask of 15 would
// reach past the end, and a table of 6 has no fitting mask, since 5 is 101 in binary and would
// never select entries 2 and 3.
bool PowerOfTwoTable(size_t size, int64_t mask) {
  return size > 0 && std::has_single_bit(size) && mask == static_cast<int64_t>(size) - 1;
}

}  // namespace

// The bytes are gathered in a Writer and appended to out at the end, so earlier content of out is
// kept and a failed call leaves it as it was. The tables are written as they stand; checking them
// is the reader's part.
base::Result<void> MphMatcherGroup::Serialize(std::string& out) const {
  Writer w;
  w.Type(GroupType());
  // The number of fields in GroupType. A record's values are preceded by their field count, so a
  // field added to a descriptor needs the matching number here, as it does at the 4 and the 2s
  // further down.
  w.Count(8);
  // Ac
  if (Ac) {
    w.Bool(true);
    w.Count(4);
    w.Count(Ac->Trie.size());
    for (const auto& node : Ac->Trie) {
      w.Count(node.size());
      for (const auto& e : node) {
        w.Count(2);
        w.Bool(e.Type);
        w.Int(e.NextNode);
      }
    }
    w.Count(Ac->Fail.size());
    for (int64_t f : Ac->Fail) w.Int(f);
    w.Count(Ac->Exists.size());
    for (const auto& m : Ac->Exists) {
      w.Count(2);
      w.Uint(static_cast<uint8_t>(m.Type));
      w.Bool(m.Exist);
    }
    w.Int(Ac->Count);
  } else {
    w.Bool(false);
  }
  w.Count(OtherMatchers.size());
  for (const auto& e : OtherMatchers) {
    if (!e.M) return base::Fail("matcher group entry without matcher");
    w.Count(2);
    WriteMatcher(w, *e.M);
    w.Uint(e.Id);
  }
  w.Count(Rules.size());
  for (const auto& rule : Rules) w.Str(rule);
  w.Count(Level0.size());
  for (uint32_t v : Level0) w.Uint(v);
  w.Int(Level0Mask);
  w.Count(Level1.size());
  for (uint32_t v : Level1) w.Uint(v);
  w.Int(Level1Mask);
  w.Uint(Count);
  out.append(w.Out());
  return base::Ok();
}

// Returns a group only when the whole buffer has been read and the tables fit together; on an
// error the half-filled group is dropped. Fields may come in any order, and Ac or OtherMatchers
// may be absent from the descriptor.
base::Result<std::shared_ptr<MphMatcherGroup>> NewMphMatcherGroupFromBuffer(std::span<const uint8_t> data) {
  Reader r(data);
  BASE_ASSIGN_OR_RETURN(auto t, r.Type());
  BASE_RETURN_IF_ERROR(objstream::Expect(t, Kind::Record, "MphMatcherGroup"));
  auto g = std::make_shared<MphMatcherGroup>();
  g->Count = 0;
  // The position of a name in this list is the number used in the switch below, Ac being 0 and
  // Count 7. A name added anywhere but at the end shifts the cases after it.
  auto slots = objstream::FieldSlots(
      t, {"Ac", "OtherMatchers", "Rules", "Level0", "Level0Mask", "Level1", "Level1Mask", "Count"});
  BASE_RETURN_IF_ERROR(r.RecordStart(t));
  for (size_t i = 0; i < slots.size(); ++i) {
    const TypeDesc& ft = t.fields[i];
    switch (slots[i]) {
      case 0: {
        BASE_RETURN_IF_ERROR(objstream::Expect(ft, Kind::Optional, "Ac"));
        BASE_ASSIGN_OR_RETURN(auto present, r.Bool());
        if (present) {
          BASE_ASSIGN_OR_RETURN(auto ac, ReadAutomaton(r, ft.elems[0]));
          g->Ac = std::move(ac);
        }
        break;
      }
      case 1:
        BASE_RETURN_IF_ERROR(ReadEntries(r, ft, g->OtherMatchers));
        break;
      case 2: {
        BASE_RETURN_IF_ERROR(objstream::Expect(ft, Kind::List, "Rules"));
        BASE_RETURN_IF_ERROR(objstream::Expect(ft.elems[0], Kind::String, "Rules"));
        BASE_ASSIGN_OR_RETURN(auto n, r.Count());
        // No reserve from the count: the memory grows with the texts actually present.
        for (uint64_t k = 0; k < n; ++k) {
          BASE_ASSIGN_OR_RETURN(auto s, r.Str());
          g->Rules.emplace_back(s);
        }
        break;
      }
      case 3:
        BASE_RETURN_IF_ERROR(ReadU32List(r, ft, "Level0", g->Level0));
        break;
      case 5:
        BASE_RETURN_IF_ERROR(ReadU32List(r, ft, "Level1", g->Level1));
        break;
      case 4:
      case 6: {
        BASE_RETURN_IF_ERROR(objstream::Expect(ft, Kind::Int, slots[i] == 4 ? "Level0Mask" : "Level1Mask"));
        BASE_ASSIGN_OR_RETURN(auto v, r.Int());
        (slots[i] == 4 ? g->Level0Mask : g->Level1Mask) = v;
        break;
      }
      case 7: {
        BASE_RETURN_IF_ERROR(objstream::Expect(ft, Kind::Uint, "Count"));
        BASE_ASSIGN_OR_RETURN(auto v, r.Uint());
        if (v > UINT32_MAX) return base::Fail(Bad("count exceeds 32 bits"));
        g->Count = static_cast<uint32_t>(v);
        break;
      }
      default:
        BASE_RETURN_IF_ERROR(r.Skip(ft));
    }
  }
  if (r.Remaining() != 0) return base::Fail(Bad("trailing bytes"));
  // The tables a look-up indexes: both levels power-of-two sized with their masks, and every
  // second-level entry an index into the rules.
  if (!PowerOfTwoTable(g->Level0.size(), g->Level0Mask)) return base::Fail(Bad("level-0 table or mask"));
  if (!PowerOfTwoTable(g->Level1.size(), g->Level1Mask)) return base::Fail(Bad("level-1 table or mask"));
  if (g->Level0.size() > UINT32_MAX) return base::Fail(Bad("level-0 table too large"));
  for (uint32_t idx : g->Level1) {
    // This also refuses a group without rules: the level-1 table has at least one entry by now,
    // and no index is below 0.
    if (idx >= g->Rules.size()) return base::Fail(Bad("level-1 index out of range"));
  }
  return g;
}

}  // namespace vorn::strmatcher
