// Typed messages: a protocol-buffer message of any type carried with its full type name, and
// the way back through the generated descriptor pool.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "base/error.h"
#include "vorn-core/common/serial/typed_message.pb.h"

namespace vorn::serial {

using TypedMessage = ::vorn::common::serial::TypedMessage;

// The envelope of `message`: its full type name and its binary form; nullptr for none.
std::unique_ptr<TypedMessage> ToTypedMessage(const google::protobuf::Message* message);
// The full name of the message's type ("vorn.app.log.Config").
std::string GetMessageType(const google::protobuf::Message& message);
// A new, empty message of the type with that full name; fails with NotFound for a name
// that no linked message type has.
base::Result<std::unique_ptr<google::protobuf::Message>> GetInstance(std::string_view name);
// The message an envelope carries: GetInstance of its type, then its bytes parsed into it.
base::Result<std::unique_ptr<google::protobuf::Message>> GetInstance(const TypedMessage& message);

// The not-found sentinel of the type registry; the error of GetInstance has it as cause.
const base::Error& NotFound();
bool IsNotFound(const base::Error& e);

}  // namespace vorn::serial
