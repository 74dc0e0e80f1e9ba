// Test entry point: a QApplication on the UI thread (offscreen unless a platform is chosen), then GoogleTest.
#include <QApplication>
#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <cstdlib>
#include <dirent.h>
#include <unistd.h>

namespace {

int threadCount() {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return 1;
    }
    int count = 0;
    while (const dirent* entry = readdir(tasks)) {
        count += entry->d_name[0] != '.' ? 1 : 0;
    }
    closedir(tasks);
    return count;
}

// Qt's worker threads (those of the painting pool among them) are told to stop when Qt's statics are
// destroyed at exit, and then finish on their own. The leak check that follows would race a thread still
// tearing itself down and report the thread's own data as lost. Registered before any of Qt's statics
// exist, this runs after all of them and waits (a second at most) until the other threads are gone.
void waitForWorkerThreads() {
    for (int i = 0; i < 100 && threadCount() > 1; ++i) {
        usleep(10000);
    }
}

} // namespace
#endif

int main(int argc, char** argv) {
#if defined(__SANITIZE_ADDRESS__)
    std::atexit(waitForWorkerThreads);
#endif
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
