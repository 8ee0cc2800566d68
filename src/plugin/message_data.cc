/*
 * Checks the length of an event's Contact ID digits and splits them into event key, area and zone,
 * logging an error record for a refused length.
 */
#include "plugin/message_data.h"

#include "common/applog.h"

namespace plugin {

bool IsMessageDataLength(std::string_view messageData) {
  return messageData.size() == 9 || messageData.size() == 11;
}

bool ParseMessageData(std::string_view messageData, MessageDataParts* out) {
  if (!IsMessageDataLength(messageData)) {
    applog::Error("invaild message data:{}", messageData);
    return false;
  }
  // Eleven characters carry a two-character prefix before the nine digits.
  std::string_view digits = messageData.size() == 11 ? messageData.substr(2) : messageData;
  // For "113001015" (or any 11-character text ending in it) key is "1130", area "01", zone "015".
  out->key = std::string(digits.substr(0, 4));
  out->area = std::string(digits.substr(4, 2));
  out->zone = std::string(digits.substr(6, 3));
  return true;
}

}  // namespace plugin
