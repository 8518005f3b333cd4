#include "platform/builtins/field_json.h"

#include <cmath>

#include "sigstore/encoding.h"

namespace qb::platform::builtins {

namespace gp = google::protobuf;
using FD = gp::FieldDescriptor;

namespace {

nlohmann::ordered_json Scalar(const gp::Message& m, const FD* f, int index) {
  const gp::Reflection* r = m.GetReflection();
  bool rep = index >= 0;
  switch (f->cpp_type()) {
    case FD::CPPTYPE_INT32:
      return rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f);
    case FD::CPPTYPE_INT64:
      return rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f);
    case FD::CPPTYPE_UINT32:
      return rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f);
    case FD::CPPTYPE_UINT64:
      return rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f);
    case FD::CPPTYPE_DOUBLE:
    case FD::CPPTYPE_FLOAT: {
      double d = f->cpp_type() == FD::CPPTYPE_DOUBLE
                     ? (rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f))
                     : (rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f));
      if (!std::isfinite(d)) return nullptr;  // JSON has no infinities
      return d;
    }
    case FD::CPPTYPE_BOOL:
      return rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f);
    case FD::CPPTYPE_ENUM:
      return rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f);
    case FD::CPPTYPE_STRING: {
      std::string s = rep ? r->GetRepeatedString(m, f, index) : r->GetString(m, f);
      if (f->type() == FD::TYPE_BYTES) return sigstore::Base64Encode(s);
      return s;
    }
    case FD::CPPTYPE_MESSAGE:
      return FieldTagJSON(rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f));
  }
  return nullptr;
}

bool IsZero(const nlohmann::ordered_json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v == 0;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  return false;
}

std::string MapKey(const gp::Message& entry, const FD* key) {
  auto v = Scalar(entry, key, -1);
  return v.is_string() ? v.get<std::string>() : v.dump();
}

}  // namespace

nlohmann::ordered_json FieldTagJSON(const gp::Message& msg) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  const gp::Descriptor* d = msg.GetDescriptor();
  const gp::Reflection* r = msg.GetReflection();
  for (int i = 0; i < d->field_count(); i++) {
    const FD* f = d->field(i);
    if (f->is_map()) {
      int n = r->FieldSize(msg, f);
      if (n == 0) continue;
      nlohmann::ordered_json obj = nlohmann::ordered_json::object();
      for (int k = 0; k < n; k++) {
        const gp::Message& entry = r->GetRepeatedMessage(msg, f, k);
        const gp::Descriptor* ed = entry.GetDescriptor();
        obj[MapKey(entry, ed->field(0))] = Scalar(entry, ed->field(1), -1);
      }
      out[f->name()] = std::move(obj);
    } else if (f->is_repeated()) {
      int n = r->FieldSize(msg, f);
      if (n == 0) continue;
      nlohmann::ordered_json arr = nlohmann::ordered_json::array();
      for (int k = 0; k < n; k++) arr.push_back(Scalar(msg, f, k));
      out[f->name()] = std::move(arr);
    } else if (f->has_presence()) {
      // Messages, optional scalars and oneof members: written when set.
      if (r->HasField(msg, f)) out[f->name()] = Scalar(msg, f, -1);
    } else {
      auto v = Scalar(msg, f, -1);
      if (!IsZero(v)) out[f->name()] = std::move(v);
    }
  }
  return out;
}

}  // namespace qb::platform::builtins
