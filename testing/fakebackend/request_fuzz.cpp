// Fuzz target over what a caller controls in a request to the local
// platform server: the procedure, the codec and the body, decoded and
// checked as the server does. The first line is the procedure path, the
// first byte after it picks the codec, the rest is the body.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "api/validate.h"
#include "fakebackend/connect_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  if (nl == std::string_view::npos || nl + 1 >= in.size()) return 0;
  const auto* method = qb::fakebackend::FindProcedure(in.substr(0, nl));
  if (!method) return 0;
  auto codec = (in[nl + 1] & 1) ? qb::fakebackend::Codec::kJson : qb::fakebackend::Codec::kProto;
  std::unique_ptr<google::protobuf::Message> msg(
      google::protobuf::MessageFactory::generated_factory()
          ->GetPrototype(method->input_type())
          ->New());
  if (qb::fakebackend::DecodeRequest(codec, in.substr(nl + 2), msg.get()))
    (void)qb::api::Validate(*msg);
  return 0;
}
