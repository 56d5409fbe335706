/*
 * Packs protobuf messages into an envelope of type name and bytes, and rebuilds them. The way back
 * finds the name in the generated descriptor pool, makes an empty message from the factory's
 * prototype and parses the bytes into it, so it works only for message types linked into the
 * program.
 */
#include "vorn-core/common/serial/typed_message.h"

#include <google/protobuf/descriptor.h>

#include "base/text.h"

namespace vorn::serial {

std::unique_ptr<TypedMessage> ToTypedMessage(const google::protobuf::Message* message) {
  if (!message) return nullptr;
  auto out = std::make_unique<TypedMessage>();
  out->set_type(GetMessageType(*message));
  // A serialization failure is not reported: the bytes are whatever the runtime gave.
  (void)message->SerializeToString(out->mutable_value());
  return out;
}

std::string GetMessageType(const google::protobuf::Message& message) { return message.GetDescriptor()->full_name(); }

// Allocated once and not deleted, so the reference stays valid even while other static objects are
// destroyed at exit.
const base::Error& NotFound() {
  static const base::Error* e = new base::Error(base::Error::New("not found"));
  return *e;
}

// Walks the error's causes, because GetInstance wraps the sentinel in an error that names the
// type.
bool IsNotFound(const base::Error& e) {
  return e.Walk([](const base::Error& x) { return x.SameAs(NotFound()); });
}

base::Result<std::unique_ptr<google::protobuf::Message>> GetInstance(std::string_view name) {
  const auto* desc = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(std::string(name));
  if (!desc) return base::Fail(base::Errorf("message type %q: %w", name, NotFound()));
  const auto* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(desc);
  if (!prototype) return base::Fail(base::Errorf("message type %q: %w", name, NotFound()));
  // The prototype belongs to the factory; New() makes a separate message that the caller owns.
  return std::unique_ptr<google::protobuf::Message>(prototype->New());
}

base::Result<std::unique_ptr<google::protobuf::Message>> GetInstance(const TypedMessage& message) {
  auto m = GetInstance(message.type());
  // Passed on unchanged, so the not-found cause survives; the parse error below does not carry it.
  if (!m) return m;
  if (!(*m)->ParseFromString(message.value())) {
    return base::Fail(base::Errorf("cannot parse the bytes of a %s message", message.type()));
  }
  return m;
}

}  // namespace vorn::serial
