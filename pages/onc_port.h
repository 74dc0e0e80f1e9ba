#pragma once
// ONCPort, the "Port Settings" page: the serial port and the four line settings of the selected controls.

#include "pages/property_page_base.h"

#include <QtGlobal>
#include <array>

class QComboBox;
class QGroupBox;
class QLabel;
class QTimer;

namespace varnok::pages {

class ONCPort : public PropertyPageBase {
    Q_OBJECT
public:
    explicit ONCPort(QWidget* parent = nullptr);

    bool Apply(platform::DispatchError* error) override;

    // The lists by their number, 1 (port) to 5 (stop bits), as the page names them Combo1 to Combo5.
    QComboBox* combo(int number) const { return combos_.at(number - 1); }
    QTimer* initDelay() const { return INIT_Delay; }

private:
    // The lists by role, in the order of Combo1 to Combo5.
    enum List { Port = 0, Baud = 1, Data = 2, Parity = 3, Stop = 4 };

    bool load(platform::DispatchError* error) override;
    // Remembers `index` for the list, selects it, and runs the list's click handling.
    void loadIndex(List list, int index);
    void listClicked(List list);
    void textTyped(List list);

    QGroupBox* Frame1 = nullptr;
    std::array<QComboBox*, 5> combos_{};
    QTimer* INIT_Delay = nullptr;
    // The index that the last load selected in each list; all 0 at creation.
    std::array<quint8, 5> remembered_{};
};

} // namespace varnok::pages
