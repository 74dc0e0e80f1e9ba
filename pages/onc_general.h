#pragma once
// ONCGeneral, the "General" page: the Caption of the selected controls.

#include "pages/property_page_base.h"

class QLabel;
class QLineEdit;

namespace varnok::pages {

class ONCGeneral : public PropertyPageBase {
    Q_OBJECT
public:
    explicit ONCGeneral(QWidget* parent = nullptr);

    bool Apply(platform::DispatchError* error) override;

    QLineEdit* captionEdit() const { return txtCaption; }

private:
    bool load(platform::DispatchError* error) override;
    void captionTextChanged();

    QLabel* Label1 = nullptr;
    QLineEdit* txtCaption = nullptr;
};

} // namespace varnok::pages
