/*
 * Turns the text arguments of knowledge base commands into checked requests, and the backend's
 * records into results and JSON. List, describe and delete check their arguments before they ask
 * for a client, so bad input costs no call. Flag words are derived from the protobuf enumerations
 * both when parsing and when printing, so a new enumeration value needs no table here. Backend
 * failures go through one function that decides whether the server's message or the local one
 * leads.
 */
#include "platform/knowledge_base.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "base/rpc_status.h"

namespace qb::platform {

namespace pb = backend::v1;

namespace {

// These must match the start of the names in the proto definitions. If one stopped matching,
// printed words would be whole lower-cased names and the parsers would find no value.
constexpr std::string_view kKindPrefix = "KNOWLEDGE_BASE_ITEM_KIND_";
constexpr std::string_view kTargetPrefix = "KNOWLEDGE_BASE_TARGET_TYPE_";
constexpr std::string_view kStatusPrefix = "KNOWLEDGE_BASE_UPLOAD_STATUS_";

template <class Enum>
std::map<int, std::string> NamesOf(const google::protobuf::EnumDescriptor* d) {
  // Keyed by number: if two names share a number, emplace keeps the one declared first.
  std::map<int, std::string> out;
  for (int i = 0; i < d->value_count(); i++)
    out.emplace(d->value(i)->number(), d->value(i)->name());
  return out;
}

// The flag word of a value, or its digits when the enumeration has none.
std::string WordOf(const google::protobuf::EnumDescriptor* d, int v, std::string_view prefix) {
  const auto* value = d->FindValueByNumber(v);
  // KNOWLEDGE_BASE_UPLOAD_STATUS_READY gives "ready"; a number the enumeration does not name, say
  // 99, gives "99", so a value added by a newer backend still prints.
  return value ? EnumFlagValue(value->name(), prefix) : std::to_string(v);
}

// Returns a view into the argument, valid only as long as the text behind it.
std::string_view TrimmedView(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The value of the enumeration named prefix + upper-cased text; 0 never.
std::optional<int> Lookup(const google::protobuf::EnumDescriptor* d, std::string_view prefix,
                          std::string_view text) {
  // Only the ends are trimmed: " x " becomes the prefix followed by "X", while a blank inside the
  // word stays and matches no name.
  std::string name(prefix);
  for (char c : TrimmedView(text))
    name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto* v = d->FindValueByName(name);
  // The zero value has a name as well, so typing its word would find it. It is refused here, just
  // as EnumFlagValues leaves it out of the words on offer.
  if (!v || v->number() == 0) return std::nullopt;
  return v->number();
}

// The cast matters: isxdigit is undefined for a negative char, which a non-ASCII byte can be.
bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Reads 36 characters without checking the length, so the caller must pass at least that many.
base::Result<std::string> Canonical36(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < 36; i++) {
    // The groups are 8-4-4-4-12 digits long, which puts hyphens at 8, 13, 18 and 23. A hyphen
    // anywhere else fails the hex test.
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? s[i] != '-' : !IsHex(s[i])) return base::Fail("invalid UUID format");
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
  }
  return out;
}

// The length alone picks the accepted spelling, and each one comes out as 36 lower-case characters
// with hyphens. Nothing is trimmed, so a plain UUID with one trailing blank has 37 characters and
// fails on its length. Only the shape is checked, not the version or variant digits.
base::Result<std::string> ParseUUID(std::string_view s) {
  switch (s.size()) {
    case 36:
      return Canonical36(s);
    // 36 characters and a brace at each end.
    case 38:
      if (s.front() != '{' || s.back() != '}') return base::Fail("invalid bracketed UUID format");
      return Canonical36(s.substr(1, 36));
    // The nine characters of "urn:uuid:" and then 36. The prefix matches in any case, but the
    // error quotes it as typed.
    case 45: {
      std::string prefix(s.substr(0, 9));
      std::transform(prefix.begin(), prefix.end(), prefix.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      if (prefix != "urn:uuid:")
        return base::Failf("invalid urn prefix: {}", base::Quote(s.substr(0, 9)));
      return Canonical36(s.substr(9));
    }
    case 32: {
      std::string out;
      for (size_t i = 0; i < 32; i++) {
        if (!IsHex(s[i])) return base::Fail("invalid UUID format");
        // The index counts input digits, not output characters: hyphens go in before digits 8, 12,
        // 16 and 20 and so land at output positions 8, 13, 18 and 23, the same places Canonical36
        // demands.
        if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
      }
      return out;
    }
    default:
      return base::Failf("invalid UUID length: {}", s.size());
  }
}

// The optional must hold a value; callers test it first.
base::Json Time(const std::optional<base::TimePoint>& t) { return TimeText(*t); }

}  // namespace

// A name without the prefix is not an error: it is lower-cased whole.
std::string EnumFlagValue(std::string_view name, std::string_view prefix) {
  if (name.starts_with(prefix)) name.remove_prefix(prefix.size());
  std::string out(name);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::vector<std::string> EnumFlagValues(const std::map<int, std::string>& names,
                                        std::string_view prefix) {
  std::vector<std::string> out;
  // Zero is the unset value and no choice for a user, so it is skipped. With the prefix "P_", {0:
  // "P_NONE", 1: "P_B", 2: "P_A"} gives "a", "b".
  for (const auto& [v, n] : names) {
    if (v != 0) out.push_back(EnumFlagValue(n, prefix));
  }
  // The map is ordered by number, so the words need sorting for a stable alphabetical list; unique
  // drops only neighbours, so it has to come after the sort.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> KnowledgeBaseKindWords() {
  return EnumFlagValues(NamesOf<pb::KnowledgeBaseItemKind>(pb::KnowledgeBaseItemKind_descriptor()),
                        kKindPrefix);
}

std::vector<std::string> KnowledgeBaseTargetTypeWords() {
  return EnumFlagValues(
      NamesOf<pb::KnowledgeBaseTargetType>(pb::KnowledgeBaseTargetType_descriptor()),
      kTargetPrefix);
}

base::Result<pb::KnowledgeBaseItemKind> ParseKnowledgeBaseKind(std::string_view text) {
  // Built before the checks because both failures list the accepted words.
  std::string words = fmt::format("{}", fmt::join(KnowledgeBaseKindWords(), ", "));
  // Text of blanks only counts as missing, so it gets the "required" message and not
  // "unsupported".
  if (TrimmedView(text).empty()) return base::Failf("--kind is required: use one of {}", words);
  auto v = Lookup(pb::KnowledgeBaseItemKind_descriptor(), kKindPrefix, text);
  if (!v) return base::Failf("unsupported kind {}: use one of {}", base::Quote(text), words);
  return static_cast<pb::KnowledgeBaseItemKind>(*v);
}

base::Result<pb::KnowledgeBaseTargetType> ParseKnowledgeBaseTargetType(std::string_view text) {
  std::string words = fmt::format("{}", fmt::join(KnowledgeBaseTargetTypeWords(), ", "));
  if (TrimmedView(text).empty())
    return base::Failf("--target-type is required: use one of {}", words);
  // Case and surrounding blanks are forgiven here, while the error below quotes the text
  // untouched.
  auto v = Lookup(pb::KnowledgeBaseTargetType_descriptor(), kTargetPrefix, text);
  if (!v) return base::Failf("unsupported target type {}: use one of {}", base::Quote(text), words);
  return static_cast<pb::KnowledgeBaseTargetType>(*v);
}

base::Result<pb::KnowledgeBaseTargetRef> KnowledgeBaseTargetRefOf(std::string_view target_type,
                                                                  const std::string& target) {
  // The type is checked first, so when both flags are missing the message is about --target-type.
  auto type = TRY(ParseKnowledgeBaseTargetType(target_type));
  if (target.empty()) return base::Fail("--target is required");
  pb::KnowledgeBaseTargetRef ref;
  ref.set_type(type);
  // The target travels by name; the reference's id stays unset.
  ref.set_name(target);
  return ref;
}

base::Result<std::string> NormalizeItemID(std::string_view text) {
  auto id = ParseUUID(text);
  // The message quotes what the user typed and then the exact reason, such as the wrong length.
  if (!id) return base::Fail(base::Wrapf(id.error(), "invalid --id {}: {}", base::Quote(text)));
  return id;
}

base::Error KnowledgeBaseServerError(const std::string& message, const base::Error& cause) {
  // Only a status that came over the Connect protocol with a text of its own replaces the local
  // message. Other failures get the local message in front. Both ways keep the cause, so callers
  // can still inspect the original error.
  if (const auto* s = base::RpcStatusOf(cause);
      s && s->protocol == base::RpcProtocol::kConnect && !s->message.empty()) {
    base::Error e = base::Error::WithCause(s->message, cause);
    return e;
  }
  return base::Wrap(message, cause);
}

std::optional<KnowledgeBaseUploadResult> KnowledgeBaseUploadOf(const pb::KnowledgeBaseUpload* u) {
  if (!u) return std::nullopt;
  KnowledgeBaseUploadResult r;
  r.id = u->id();
  r.digest = u->digest();
  r.size_bytes = u->size_bytes();
  r.media_type = u->media_type();
  r.status = WordOf(pb::KnowledgeBaseUploadStatus_descriptor(), u->status(), kStatusPrefix);
  r.status_reason = u->status_reason();
  r.representation_schema_version = u->representation_schema_version();
  // An unset time would read as a default timestamp, the epoch, so presence is tested and the
  // optional left empty.
  if (u->has_created_at()) r.created_at = TimeValue(&u->created_at());
  if (u->has_processed_at()) r.processed_at = TimeValue(&u->processed_at());
  return r;
}

// An absent record gives an empty optional. Uploads and times inside the item follow the same
// rule, each behind its own presence test.
std::optional<KnowledgeBaseItemResult> KnowledgeBaseItemOf(const pb::KnowledgeBaseItem* i) {
  if (!i) return std::nullopt;
  KnowledgeBaseItemResult r;
  r.id = i->id();
  r.kind = WordOf(pb::KnowledgeBaseItemKind_descriptor(), i->kind(), kKindPrefix);
  if (i->has_target())
    r.target = KnowledgeBaseTargetResult{
        WordOf(pb::KnowledgeBaseTargetType_descriptor(), i->target().type(), kTargetPrefix),
        i->target().id(), i->target().name()};
  r.name = i->name();
  // The test cannot be left to the null check in KnowledgeBaseUploadOf: the accessor of an unset
  // message returns a default instance, whose address is never null, and an upload with empty
  // fields would appear.
  if (i->has_latest_upload()) r.latest_upload = KnowledgeBaseUploadOf(&i->latest_upload());
  if (i->has_ready_upload()) r.ready_upload = KnowledgeBaseUploadOf(&i->ready_upload());
  r.representation_stale = i->representation_stale();
  r.representation_stale_reason = i->representation_stale_reason();
  if (i->has_created_at()) r.created_at = TimeValue(&i->created_at());
  return r;
}

base::Json ToJson(const KnowledgeBaseTargetResult& v) {
  return {{"type", v.type}, {"id", v.id}, {"name", v.name}};
}

base::Json ToJson(const KnowledgeBaseUploadResult& v) {
  base::Json j = {{"id", v.id},
                  {"digest", v.digest},
                  {"sizeBytes", v.size_bytes},
                  {"mediaType", v.media_type},
                  {"status", v.status}};
  // Empty texts and absent times leave their keys out, while the five keys above are printed even
  // when empty.
  if (!v.status_reason.empty()) j["statusReason"] = v.status_reason;
  if (!v.representation_schema_version.empty())
    j["representationSchemaVersion"] = v.representation_schema_version;
  if (v.created_at) j["createdAt"] = Time(v.created_at);
  if (v.processed_at) j["processedAt"] = Time(v.processed_at);
  // The marks appear only when true; in this code describe sets them, so uploads nested in an item
  // do not carry them.
  if (v.in_use) j["inUse"] = true;
  if (v.replaced) j["replaced"] = true;
  return j;
}

base::Json ToJson(const KnowledgeBaseItemResult& v) {
  // The target key stays in the output, as null when there is none, unlike the uploads below,
  // which drop theirs.
  base::Json j = {
      {"id", v.id}, {"kind", v.kind}, {"target", detail::OrNull(v.target)}, {"name", v.name}};
  if (v.latest_upload) j["latestUpload"] = ToJson(*v.latest_upload);
  if (v.ready_upload) j["readyUpload"] = ToJson(*v.ready_upload);
  // Printed even when false, so a reader can tell a fresh representation without testing for the
  // key.
  j["representationStale"] = v.representation_stale;
  if (!v.representation_stale_reason.empty())
    j["representationStaleReason"] = v.representation_stale_reason;
  if (v.created_at) j["createdAt"] = Time(v.created_at);
  return j;
}

base::Json ToJson(const KnowledgeBaseListResult& v) {
  base::Json j = {{"items", detail::ListJson(v.items)}};
  if (v.pagination) j["pagination"] = ToJson(*v.pagination);
  return j;
}

base::Json ToJson(const KnowledgeBaseDescribeResult& v) {
  // An absent item prints as null. The representation is embedded as a JSON value and not as a
  // quoted string, and its key is missing when there is none.
  base::Json j = {{"item", detail::OrNull(v.item)}, {"uploads", detail::ListJson(v.uploads)}};
  // Checked as JSON by describe, so it parses.
  if (!v.representation.empty()) j["representation"] = base::Json::parse(v.representation);
  return j;
}

base::Result<KnowledgeBaseListResult> KnowledgeBaseList::Run(const base::Context& ctx,
                                                             const KnowledgeBaseListOpts& o) const {
  pb::KnowledgeBaseServiceListRequest req;
  *req.mutable_pagination() = PageRequest(o.page, o.limit);
  // An empty kind means no filter, so the parser's "required" failure cannot arise here; a kind of
  // blanks only does reach it.
  if (!o.kind.empty()) req.set_kind(TRY(ParseKnowledgeBaseKind(o.kind)));
  // Either flag alone is enough to build the reference, so half a filter fails: a target without a
  // type reports that --target-type is required, where skipping it would quietly list everything.
  if (!o.target.empty() || !o.target_type.empty())
    *req.mutable_target() = TRY(KnowledgeBaseTargetRefOf(o.target_type, o.target));
  auto client = TRY_WRAP("failed to create client", cfg_.GetKnowledgeBaseClient());
  auto resp = client->List(ctx, req);
  if (!resp)
    return base::Fail(
        KnowledgeBaseServerError("failed to list knowledge base items", resp.error()));
  KnowledgeBaseListResult out;
  // The pointer is to an element of the response and never null, so the optional always holds an
  // item.
  for (const auto& i : resp->results()) out.items.push_back(*KnowledgeBaseItemOf(&i));
  out.pagination = PaginationOf(resp->has_pagination(), resp->pagination());
  return out;
}

base::Result<KnowledgeBaseDescribeResult> KnowledgeBaseDescribe::Run(const base::Context& ctx,
                                                                     const std::string& id) const {
  // The canonical form is used for the request and for the not-found message, so a braced or
  // upper-case id is reported in its plain spelling.
  std::string canonical = TRY(NormalizeItemID(id));
  auto client = TRY_WRAP("failed to create client", cfg_.GetKnowledgeBaseClient());
  pb::KnowledgeBaseServiceDescribeRequest req;
  req.set_id(canonical);
  auto resp = client->Describe(ctx, req);
  if (!resp)
    return base::Fail(
        KnowledgeBaseServerError("failed to describe knowledge base item",
                                 NamedNotFound(resp.error(), "knowledge base item", canonical)));
  KnowledgeBaseDescribeResult out;
  // An absent item is passed on as null, which yields an empty optional instead of an item with
  // blank fields.
  const pb::KnowledgeBaseItem* item = resp->has_item() ? &resp->item() : nullptr;
  out.item = KnowledgeBaseItemOf(item);
  const pb::KnowledgeBaseUpload* ready =
      item && item->has_ready_upload() ? &item->ready_upload() : nullptr;
  for (const auto& u : resp->uploads()) {
    auto r = *KnowledgeBaseUploadOf(&u);
    // Without a ready upload on the item there is nothing to compare with, and no upload is
    // marked.
    if (ready) {
      // The item's ready upload is the one in use. Another counts as replaced only if it is ready
      // too and strictly older: with the one in use made at 10:00, a ready upload from 09:00 is
      // replaced, but a failed one from 09:00 or a ready one from 11:00 is not. If either creation
      // time is missing, neither mark is set.
      if (u.id() == ready->id()) {
        r.in_use = true;
      } else if (u.status() == pb::KNOWLEDGE_BASE_UPLOAD_STATUS_READY && u.has_created_at() &&
                 ready->has_created_at() &&
                 TimeValue(&u.created_at()) < TimeValue(&ready->created_at())) {
        r.replaced = true;
      }
    }
    out.uploads.push_back(std::move(r));
  }
  // An empty representation is not an error; a broken one fails the whole describe, even though
  // the item and its uploads were read.
  if (!resp->representation().empty()) {
    if (!base::Json::accept(resp->representation()))
      return base::Fail("the processed representation is not valid JSON");
    out.representation = resp->representation();
  }
  return out;
}

base::Status KnowledgeBaseDelete::Run(const base::Context& ctx, const std::string& id) const {
  std::string canonical = TRY(NormalizeItemID(id));
  auto client = TRY_WRAP("failed to create client", cfg_.GetKnowledgeBaseClient());
  pb::KnowledgeBaseServiceDeleteRequest req;
  req.set_id(canonical);
  // Nothing in the response body is read: success of the call is the whole result.
  auto resp = client->Delete(ctx, req);
  if (!resp)
    return base::Fail(
        KnowledgeBaseServerError("failed to delete knowledge base item", resp.error()));
  return base::Ok();
}

}  // namespace qb::platform
