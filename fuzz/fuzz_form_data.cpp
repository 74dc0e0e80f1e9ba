// The form-data reader under arbitrary input, and its writer on whatever the reader accepts.
//
// What must hold: the reader never crashes and either accepts or reports an error with a reason and a line
// number within the input; it leaves the form unchanged when it refuses; what it accepts, the writer writes
// back (unless a name cannot be written or the limit would be passed) and the reader reads that again to the
// same form, value types included; the property bag gives back what it holds and defaults for the rest.

#include "platform/form_data.h"

#include "fuzz/fuzz_check.h"

#include <QCoreApplication>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

using namespace varnok::platform;

namespace {

bool sameValue(const QVariant& a, const QVariant& b) {
    return a.typeId() == b.typeId() && a == b;
}

bool sameForm(const FormData& a, const FormData& b) {
    if (a.windowName != b.windowName || a.controls.size() != b.controls.size()) {
        return false;
    }
    for (qsizetype i = 0; i < a.controls.size(); ++i) {
        const ControlData& x = a.controls[i];
        const ControlData& y = b.controls[i];
        if (x.className != y.className || x.name != y.name || x.values.size() != y.values.size()) {
            return false;
        }
        for (qsizetype k = 0; k < x.values.size(); ++k) {
            if (x.values[k].first != y.values[k].first ||
                !sameValue(x.values[k].second, y.values[k].second)) {
                return false;
            }
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    new QCoreApplication(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray input(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    FormData form;
    form.windowName = QStringLiteral("untouched");
    FormDataError error;
    if (!parseFormData(input, &form, &error)) {
        CHECK(form.windowName == QLatin1String("untouched") && form.controls.isEmpty(), QString());
        CHECK(!error.reason.isEmpty(), error.message());
        CHECK(error.line >= 0 && error.line <= input.count('\n') + 1, error.message());
        return 0;
    }
    CHECK(form.controls.size() <= kFormDataMaxControls, QString());

    QString writeError;
    const QByteArray written = writeFormData(form, &writeError);
    if (written.isEmpty()) {
        CHECK(!writeError.isEmpty(), QString());
        return 0;
    }
    FormData again;
    FormDataError againError;
    CHECK(parseFormData(written, &again, &againError),
          againError.message() + QStringLiteral("\n") + QString::fromUtf8(written));
    CHECK(sameForm(form, again), QString::fromUtf8(written));

    // The bag over the first control: what it holds comes back, a missing key gives the default.
    if (!form.controls.isEmpty()) {
        ControlData& control = form.controls.front();
        FormPropertyBag bag(control);
        for (const auto& entry : control.values) {
            CHECK(sameValue(bag.Read(entry.first, QVariant(12345)), entry.second), entry.first);
        }
        const QString missing = QStringLiteral("NoSuchKey_%1").arg(control.values.size());
        if (!control.contains(missing)) {
            CHECK(bag.Read(missing, QVariant(7)) == QVariant(7), missing);
        }
        // Writing a value equal to its default removes the key; a different one stores it.
        bag.Write(QStringLiteral("Probe"), QStringLiteral("500"), QVariant::fromValue<short>(500));
        CHECK(!control.contains(QStringLiteral("Probe")), QString());
        bag.Write(QStringLiteral("Probe"), 70, QVariant::fromValue<short>(500));
        CHECK(control.value(QStringLiteral("Probe")) == QVariant(70), QString());
    }
    return 0;
}
