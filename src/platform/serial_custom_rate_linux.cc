/*
 * Sets an arbitrary rate by reading the line's termios2 settings, marking both speeds as BOTHER
 * and writing them back with the rate given as plain numbers.
 */
#include "platform/serial_custom_rate_linux.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

#include "platform/socket.h"

namespace platform {

bool SetCustomBaudRate(int fd, int rate, std::string* error) {
  termios2 tio{};
  if (::ioctl(fd, TCGETS2, &tio) != 0) {
    *error = ErrnoText(errno);
    return false;
  }
  // The field shifted by IBSHIFT is the input speed's copy of the baud bits.
  tio.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
  tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  tio.c_ispeed = static_cast<speed_t>(rate);
  tio.c_ospeed = static_cast<speed_t>(rate);
  if (::ioctl(fd, TCSETS2, &tio) != 0) {
    *error = ErrnoText(errno);
    return false;
  }
  return true;
}

}  // namespace platform
