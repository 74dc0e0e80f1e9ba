/*
 * Runs the form designer window: a FormSurface inside a scroll area holds the placed controls, and
 * the File and Edit menus plus a toolbar create, open, save, insert, delete and inspect them.
 * Opening parses the form data, builds each control through loader_ and lets it restore its
 * properties from a property bag. Saving asks each control to write its properties into a copy of
 * its data, adds the host's Left and Top, and writes the whole form in one step. The modified_
 * flag, raised by surface edits and by a control's property changes, drives the title and makes
 * mayDiscard ask before New, Open or closing throw changes away.
 */
#include "designer/designer_window.h"

#include "platform/component_registry.h"
#include "platform/page_host.h"
#include "platform/property_page.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QKeySequence>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QSaveFile>
#include <QScrollArea>
#include <QStatusBar>
#include <QToolBar>

namespace varnok::designer {

namespace {

// The standard dispatch id of a control's About entry.
constexpr int kDispIdAboutBox = -552;

// Offered first in the Insert list, ahead of the registry's classes.
const char* const kDefaultClass = "Varnok.Idec_driver";
const QString kFormFilter = QStringLiteral("Form files (*.frm);;All files (*)");

// Where a control's pages come from: the page names a control lists, and the page classes that serve them.
// A name that already holds a "." is taken as a class name.
QString pageClassFor(const QString& pageName) {
    // Only "General" and "Port Settings" have a known class; any other plain name yields an empty
    // string, which showProperties reports as "no page class".
    if (pageName.contains(QLatin1Char('.'))) {
        return pageName;
    }
    if (pageName == QLatin1String("General")) {
        return QStringLiteral("Varnok.ONCGeneral");
    }
    if (pageName == QLatin1String("Port Settings")) {
        return QStringLiteral("Varnok.ONCPort");
    }
    return {};
}

// Page classes are kept out of the Insert list, since they are pages, not controls.
bool isPageClass(const QString& className) {
    return className == QLatin1String("Varnok.ONCGeneral") || className == QLatin1String("Varnok.ONCPort");
}

// The host keeps each control's place on the form under these keys, in twips, beside the control's own.
const QString kLeft = QStringLiteral("Left");
const QString kTop = QStringLiteral("Top");

// Replaces the value of the first entry with the key, or appends a new entry, so a key appears at
// most once and keeps its place in the list.
void setValue(platform::ControlData& data, const QString& key, const QVariant& value) {
    for (auto& entry : data.values) {
        if (entry.first == key) {
            entry.second = value;
            return;
        }
    }
    data.values.append({key, value});
}

} // namespace

DesignerWindow::DesignerWindow(QWidget* parent) : QMainWindow(parent) {
    setObjectName(QStringLiteral("DesignerWindow"));
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    surface_ = new FormSurface;
    scroll->setWidget(surface_);
    setCentralWidget(scroll);

    QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
    // Each action that would drop the current form asks mayDiscard first; a cancelled question
    // leaves everything as it was.
    file->addAction(QStringLiteral("&New"), QKeySequence::New, this, [this] {
        if (mayDiscard()) {
            newForm();
        }
    });
    file->addAction(QStringLiteral("&Open..."), QKeySequence::Open, this, [this] {
        if (!mayDiscard()) {
            return;
        }
        // The dialog starts at the current form's path, so it opens in that form's folder.
        const QString path =
            QFileDialog::getOpenFileName(this, QStringLiteral("Open Form"), path_, kFormFilter);
        if (!path.isEmpty()) {
            openForm(path);
        }
    });
    saveAction_ = file->addAction(QStringLiteral("&Save"), QKeySequence::Save, this, [this] {
        // A form that was never saved or opened has no path, so Save behaves like Save As here.
        if (path_.isEmpty()) {
            const QString path =
                QFileDialog::getSaveFileName(this, QStringLiteral("Save Form As"), QString(), kFormFilter);
            if (!path.isEmpty()) {
                saveForm(path);
            }
        } else {
            saveForm(path_);
        }
    });
    file->addAction(QStringLiteral("Save &As..."), QKeySequence::SaveAs, this, [this] {
        const QString path =
            QFileDialog::getSaveFileName(this, QStringLiteral("Save Form As"), path_, kFormFilter);
        if (!path.isEmpty()) {
            saveForm(path);
        }
    });
    file->addSeparator();
    // Closing goes through closeEvent, so Quit also asks before discarding changes.
    file->addAction(QStringLiteral("&Quit"), QKeySequence::Quit, this, &QWidget::close);

    QMenu* edit = menuBar()->addMenu(QStringLiteral("&Edit"));
    QAction* insert = edit->addAction(QStringLiteral("&Insert control..."), this, [this] {
        // The default class comes first, then every registry class not already listed and not a
        // page class; the item box is editable, so any typed class name is accepted after
        // trimming.
        QStringList classes{QString::fromLatin1(kDefaultClass)};
        for (const QString& name :
             platform::readComponentRegistry(platform::componentRegistryPath()).keys()) {
            if (!classes.contains(name) && !isPageClass(name)) {
                classes << name;
            }
        }
        bool ok = false;
        const QString className = QInputDialog::getItem(this, QStringLiteral("Insert control"),
                                                        QStringLiteral("Class name:"), classes, 0, true, &ok);
        if (!ok || className.trimmed().isEmpty()) {
            return;
        }
        // A negative point tells insertControl to find a free place itself.
        insertControl(className.trimmed(), QPoint(-1, -1));
    });
    insert->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_I));
    // Delete goes straight to the surface; the modified and selectionChanged signals bring the
    // window up to date.
    deleteAction_ = edit->addAction(QStringLiteral("&Delete"), QKeySequence::Delete, surface_,
                                    &FormSurface::removeSelected);
    edit->addAction(QStringLiteral("Select &All"), QKeySequence::SelectAll, this,
                    [this] { surface_->setSelection(surface_->controls()); });
    edit->addSeparator();
    propertiesAction_ =
        edit->addAction(QStringLiteral("&Properties..."), this, &DesignerWindow::showProperties);
    propertiesAction_->setShortcut(QKeySequence(Qt::Key_F4));
    aboutAction_ = edit->addAction(QStringLiteral("A&bout control..."), this, &DesignerWindow::showAbout);

    QToolBar* tools = addToolBar(QStringLiteral("Form"));
    tools->setObjectName(QStringLiteral("FormTools"));
    tools->setMovable(false);
    tools->addAction(insert);
    tools->addAction(deleteAction_);
    tools->addSeparator();
    tools->addAction(propertiesAction_);
    tools->addAction(aboutAction_);

    status_ = new QLabel(this);
    statusBar()->addWidget(status_);

    // These three connections tie the surface's state to the window: enabled actions and status
    // follow the selection, edits set the modified mark, and a request for properties opens the
    // pages.
    connect(surface_, &FormSurface::selectionChanged, this, &DesignerWindow::updateActions);
    connect(surface_, &FormSurface::modified, this, [this] { setModified(true); });
    connect(surface_, &FormSurface::propertiesRequested, this, &DesignerWindow::showProperties);

    resize(900, 640);
    // Starting with an empty form sets the title, the status text and the enabled actions before
    // the window is shown.
    newForm();
}

DesignerWindow::~DesignerWindow() {
    // The controls go before the loader that may unload their library.
    surface_->blockSignals(true);
    surface_->clear();
}

void DesignerWindow::newForm(const QString& path) {
    surface_->clear();
    path_ = path;
    // Every new form is named Form1; an opened form takes its name from the file instead.
    windowName_ = QStringLiteral("Form1");
    setModified(false);
    updateActions();
}

bool DesignerWindow::openForm(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        fail(QStringLiteral("Open Form"), QStringLiteral("Cannot open %1: %2").arg(path, file.errorString()));
        return false;
    }
    // One byte past the format's limit is enough for the reader to refuse a file that is too large.
    const QByteArray content = file.read(platform::kFormDataMaxBytes + 1);
    platform::FormData form;
    platform::FormDataError formError;
    // The file is parsed in full before the surface is cleared, so a file that is not a form
    // leaves the current form untouched.
    if (!platform::parseFormData(content, &form, &formError)) {
        fail(QStringLiteral("Open Form"),
             QStringLiteral("%1 is not a form file: %2").arg(path, formError.message()));
        return false;
    }

    surface_->clear();
    path_ = QFileInfo(path).absoluteFilePath();
    windowName_ = form.windowName;
    QStringList problems;
    for (const platform::ControlData& data : form.controls) {
        QString error;
        // A control can come back together with an error when restoring its properties failed; it
        // is still placed, and the error joins the list shown once at the end.
        std::unique_ptr<PlacedControl> placed = createControl(data, true, &error);
        if (!error.isEmpty()) {
            problems << error;
        }
        if (placed) {
            surface_->addControl(std::move(placed));
        }
    }
    // Restoring the controls' properties is no change of the form.
    setModified(false);
    updateActions();
    if (!problems.isEmpty()) {
        fail(QStringLiteral("Open Form"), problems.join(QLatin1Char('\n')));
    }
    // Returns true even when some controls failed, since the form itself was read; only the file
    // and parse failures return false.
    return true;
}

bool DesignerWindow::saveForm(const QString& path) {
    platform::FormData form;
    form.windowName = windowName_;
    for (PlacedControl* placed : surface_->controls()) {
        // Each control saves into a copy of its data, so a failure part way leaves every control's
        // stored data unchanged and writes no file.
        platform::ControlData data = placed->data;
        platform::FormPropertyBag bag(data);
        platform::DispatchError error;
        if (!placed->control->Save(bag, &error)) {
            fail(QStringLiteral("Save Form"), QStringLiteral("%1 could not save its properties: error %2: %3")
                                                  .arg(data.name)
                                                  .arg(error.number)
                                                  .arg(error.description));
            return false;
        }
        // Left and Top are set after Save, so the host's place replaces any value the control
        // wrote under the same key.
        setValue(data, kLeft, placed->place.x());
        setValue(data, kTop, placed->place.y());
        form.controls << data;
    }
    QString writeError;
    const QByteArray content = platform::writeFormData(form, &writeError);
    // An empty result from writeFormData counts as failure, and writeError then says why.
    if (content.isEmpty()) {
        fail(QStringLiteral("Save Form"), QStringLiteral("The form cannot be written: %1").arg(writeError));
        return false;
    }
    QSaveFile file(path);
    // QSaveFile replaces the target only when commit succeeds, so a failed write leaves the old
    // file in place.
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size() || !file.commit()) {
        fail(QStringLiteral("Save Form"),
             QStringLiteral("Cannot write %1: %2").arg(path, file.errorString()));
        return false;
    }
    // What was saved is what the controls hold now.
    const QList<PlacedControl*> controls = surface_->controls();
    // form.controls was built in the order of surface_->controls(), so the same index pairs each
    // control with the data it just saved.
    for (int i = 0; i < controls.size() && i < form.controls.size(); ++i) {
        controls[i]->data = form.controls[i];
    }
    path_ = QFileInfo(path).absoluteFilePath();
    setModified(false);
    return true;
}

std::unique_ptr<PlacedControl> DesignerWindow::createControl(const platform::ControlData& data,
                                                             bool fromSavedData, QString* error) {
    auto host = std::make_unique<platform::ProgramHost>(data.name, false);
    // A property change made through the control's host marks the form modified.
    host->setPropertyChangedHandler([this](const QString&) { setModified(true); });
    auto placed = std::make_unique<PlacedControl>(std::move(host), data);
    QString createError;
    placed->control = loader_.createControl(data.className, placed->host.get(), surface_, &createError);
    // On failure the host and its data are dropped with the PlacedControl, and only the message is
    // returned.
    if (!placed->control) {
        *error = QStringLiteral("%1: %2").arg(data.name, createError);
        return nullptr;
    }
    if (fromSavedData) {
        platform::FormPropertyBag bag(placed->data);
        platform::DispatchError loadError;
        // Load reads the saved properties through a bag over placed->data, the copy held by the
        // PlacedControl.
        if (!placed->control->Load(bag, &loadError)) {
            // The control stays, with the properties it took before the failure.
            *error = QStringLiteral("%1: error %2 while restoring its properties: %3")
                         .arg(data.name)
                         .arg(loadError.number)
                         .arg(loadError.description);
        }
    }
    bool hasLeft = false;
    bool hasTop = false;
    const int left = data.value(kLeft).toInt(&hasLeft);
    const int top = data.value(kTop).toInt(&hasTop);
    // A missing or non-numeric Left or Top falls back to 240 twips, and a negative one is raised
    // to 0.
    placed->place = QPoint(hasLeft ? qMax(0, left) : 240, hasTop ? qMax(0, top) : 240);
    return placed;
}

PlacedControl* DesignerWindow::insertControl(const QString& className, const QPoint& twips) {
    platform::ControlData data;
    data.className = className;
    data.name = uniqueName(className);
    QString error;
    std::unique_ptr<PlacedControl> placed = createControl(data, false, &error);
    if (!placed) {
        fail(QStringLiteral("Insert control"), error);
        return nullptr;
    }
    // A negative coordinate asks for the first free place; a given point is used as it is, without
    // a check for overlap.
    placed->place = twips.x() < 0 || twips.y() < 0 ? freePlace(placed->control->Widget()) : twips;
    PlacedControl* raw = placed.get();
    surface_->addControl(std::move(placed));
    surface_->setSelection({raw});
    setModified(true);
    return raw;
}

QPoint DesignerWindow::freePlace(const QWidget* widget) const {
    // Row by row on the 120-twip grid, the first place where the new control covers none of the others.
    const QSize size = widget ? widget->size() : QSize(113, 150);
    // Each grid step is the control's own size in twips plus a 240-twip gap, so neighbouring
    // places never overlap each other.
    const QPoint step = surface_->toTwips(QPoint(size.width(), size.height())) + QPoint(240, 240);
    for (int row = 0;; ++row) {
        // Six places per row, trying each row in turn from the top; another control's geometry is
        // widened by 8 pixels on each side, so a place that only touches it counts as taken.
        for (int column = 0; column < 6; ++column) {
            const QPoint twips(240 + column * step.x(), 240 + row * step.y());
            const QRect wanted(surface_->toPixels(twips), size);
            bool free = true;
            for (PlacedControl* placed : surface_->controls()) {
                const QWidget* other = placed->control->Widget();
                free = free && !(other && other->geometry().adjusted(-8, -8, 8, 8).intersects(wanted));
            }
            if (free) {
                return twips;
            }
        }
    }
}

QString DesignerWindow::uniqueName(const QString& className) const {
    // "Varnok.Idec_driver" -> Idec_driver1, Idec_driver2, ...
    QString base = className.section(QLatin1Char('.'), -1);
    // A last part that is empty or starts with a digit or another non-letter falls back to
    // "Control": "a.9" gives Control1.
    if (base.isEmpty() || !(base.at(0).isLetter() || base.at(0) == QLatin1Char('_'))) {
        base = QStringLiteral("Control");
    }
    // Counts up from 1 and takes the first number no control on the surface uses, so a gap left by
    // a deleted control is filled again.
    for (int n = 1;; ++n) {
        const QString name = base + QString::number(n);
        bool taken = false;
        for (PlacedControl* placed : surface_->controls()) {
            taken = taken || placed->data.name == name;
        }
        if (!taken) {
            return name;
        }
    }
}

void DesignerWindow::showProperties() {
    const QList<PlacedControl*> selection = surface_->selection();
    if (selection.isEmpty()) {
        return;
    }
    // The pages that every selected control offers, in the order of the first one.
    QStringList pageNames = selection.first()->control->PropertyPages();
    for (PlacedControl* placed : selection) {
        const QStringList offered = placed->control->PropertyPages();
        pageNames.erase(std::remove_if(pageNames.begin(), pageNames.end(),
                                       [&](const QString& name) { return !offered.contains(name); }),
                        pageNames.end());
    }
    QList<platform::IPropertyPage*> pages;
    QStringList problems;
    for (const QString& name : pageNames) {
        const QString className = pageClassFor(name);
        QString error;
        auto* factory = className.isEmpty()
                            ? nullptr
                            : static_cast<platform::IPropertyPageFactory*>(loader_.classObject(
                                  className, platform::kPropertyPageFactoryInterface, &error));
        // A page that cannot be made is reported with the loader's error, or "no page class" when
        // its name has no known class, and the remaining pages still open.
        platform::IPropertyPage* page = factory ? factory->CreatePage(nullptr) : nullptr;
        if (page) {
            pages << page;
        } else {
            problems << QStringLiteral("%1: %2").arg(name, error.isEmpty() ? QStringLiteral("no page class")
                                                                           : error);
        }
    }
    if (!problems.isEmpty()) {
        fail(QStringLiteral("Properties"),
             QStringLiteral("Some pages are not available:\n") + problems.join(QLatin1Char('\n')));
    }
    if (pages.isEmpty()) {
        for (platform::IPropertyPage* page : pages) {
            page->Release();
        }
        return;
    }
    QList<platform::IDispatch*> objects;
    for (PlacedControl* placed : selection) {
        objects << placed->control;
    }
    // The host runs modally on the stack and works on every selected control at once.
    platform::PropertyPageHost host(pages, this);
    host.setWindowTitle(selection.size() == 1
                            ? QStringLiteral("%1 Properties").arg(selection.first()->data.name)
                            : QStringLiteral("Properties of %1 controls").arg(selection.size()));
    host.setObjects(objects);
    host.exec();
}

void DesignerWindow::showAbout() {
    const QList<PlacedControl*> selection = surface_->selection();
    if (selection.isEmpty()) {
        return;
    }
    QVariantList args;
    platform::DispatchError error;
    // Only the first selected control shows its About box, invoked as a method with no arguments.
    if (!selection.first()->control->Invoke(kDispIdAboutBox, platform::InvokeKind::Method, args, nullptr,
                                            &error)) {
        fail(QStringLiteral("About"),
             QStringLiteral("Error %1: %2").arg(error.number).arg(error.description));
    }
}

void DesignerWindow::closeEvent(QCloseEvent* event) {
    // Accepting lets the window close; ignoring keeps it open with the form unchanged.
    if (mayDiscard()) {
        event->accept();
    } else {
        event->ignore();
    }
}

bool DesignerWindow::mayDiscard() {
    if (!modified_) {
        return true;
    }
    const auto answer = QMessageBox::question(
        this, QStringLiteral("Varnok Designer"), QStringLiteral("The form has changed. Save it first?"),
        QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, QMessageBox::Save);
    if (answer == QMessageBox::Discard) {
        return true;
    }
    if (answer == QMessageBox::Save) {
        QString path = path_;
        if (path.isEmpty()) {
            path = QFileDialog::getSaveFileName(this, QStringLiteral("Save Form As"), QString(), kFormFilter);
        }
        // Cancelling the save dialog or a failed save also returns false, so the caller keeps the
        // form.
        return !path.isEmpty() && saveForm(path);
    }
    return false;
}

void DesignerWindow::setModified(bool modified) {
    // Every change of the mark goes through here so that the title's "*" always follows it.
    modified_ = modified;
    updateTitle();
}

void DesignerWindow::updateTitle() {
    const QString file = path_.isEmpty() ? QStringLiteral("(new form)") : QFileInfo(path_).fileName();
    // For a saved form this reads like "plant.frm* - Form1 - Varnok Designer", where the "*" marks
    // unsaved changes.
    setWindowTitle(QStringLiteral("%1%2 - %3 - Varnok Designer")
                       .arg(file, modified_ ? QStringLiteral("*") : QString(), windowName_));
}

void DesignerWindow::updateActions() {
    // Delete, Properties and About are enabled only while something is selected; with several
    // selected, the status names the first control.
    const QList<PlacedControl*>& selection = surface_->selection();
    deleteAction_->setEnabled(!selection.isEmpty());
    propertiesAction_->setEnabled(!selection.isEmpty());
    aboutAction_->setEnabled(!selection.isEmpty());
    if (selection.isEmpty()) {
        status_->setText(QStringLiteral("%1 control(s) on the form").arg(surface_->controls().size()));
    } else if (selection.size() == 1) {
        status_->setText(QStringLiteral("%1 (%2) selected")
                             .arg(selection.first()->data.name, selection.first()->data.className));
    } else {
        status_->setText(QStringLiteral("%1 controls selected; the pages show %2")
                             .arg(selection.size())
                             .arg(selection.first()->data.name));
    }
    updateTitle();
}

void DesignerWindow::fail(const QString& title, const QString& text) {
    // With onMessage_ set, messages go to it instead of a modal box, so callers keep running
    // without a dialog.
    if (onMessage_) {
        onMessage_(title, text);
        return;
    }
    QMessageBox::warning(this, title, text);
}

} // namespace varnok::designer
