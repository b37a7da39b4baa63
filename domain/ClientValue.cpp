#include "domain/ClientValue.h"

#include "core/JsonCoding.h"

namespace vesk::domain {

bool operator==(const ClientValue &a, const ClientValue &b) { return a.storage_ == b.storage_; }

void encodeJson(json::Value &out, const ClientValue &value) {
  std::visit(
      [&out](const auto &held) {
        using T = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<T, ClientValue::Null>)
          out = nullptr;
        else
          json::write(out, held);
      },
      value.storage());
}

// The forms are tried in a fixed order, so true is always a boolean and
// every JSON number, 3 included, is a floating-point number.
void decodeJson(const json::Value &in, ClientValue &value) {
  if (in.is_null()) {
    value = ClientValue::null();
  } else if (in.is_boolean()) {
    value = ClientValue::boolean(in.get<bool>());
  } else if (in.is_number()) {
    value = ClientValue::number(in.get<double>());
  } else if (in.is_string()) {
    value = ClientValue::string(in.get<std::string>());
  } else if (in.is_array()) {
    ClientValue::Array array;
    json::read(in, array);
    value = ClientValue::array(std::move(array));
  } else {
    ClientValue::Object object;
    json::read(in, object);
    value = ClientValue::object(std::move(object));
  }
}

} // namespace vesk::domain
