#include "VESK_Nimbo_Helper/window/SymbolIcons.h"

#include <array>
#include <utility>

#include <QApplication>
#include <QStyle>

namespace vesk::host::window {

QIcon symbolIcon(std::string_view symbol) {
  // The style's own pixmaps, so that no image file ships with the host.
  static constexpr std::array<std::pair<std::string_view, QStyle::StandardPixmap>, 14> table{{
      {"square.grid.2x2", QStyle::SP_FileDialogListView},
      {"iphone", QStyle::SP_DriveNetIcon},
      {"lock.shield", QStyle::SP_DialogYesButton},
      {"waveform", QStyle::SP_MediaVolume},
      {"macbook.and.iphone", QStyle::SP_ComputerIcon},
      {"apple.terminal", QStyle::SP_FileDialogDetailedView},
      {"asterisk", QStyle::SP_FileDialogInfoView},
      {"cursorarrow", QStyle::SP_ArrowUp},
      {"puzzlepiece.extension", QStyle::SP_FileDialogNewFolder},
      {"waveform.path.ecg.rectangle", QStyle::SP_MessageBoxInformation},
      {"chevron.left", QStyle::SP_ArrowBack},
      {"chevron.right", QStyle::SP_ArrowForward},
      {"plus", QStyle::SP_FileDialogNewFolder},
      {"checkmark.circle.fill", QStyle::SP_DialogApplyButton},
  }};
  for (const auto &[name, pixmap] : table)
    if (name == symbol)
      return QApplication::style()->standardIcon(pixmap);
  return {};
}

} // namespace vesk::host::window
