// GoogleTest's entry for suites that decode or encode pictures: Qt finds its image plugins
// (JPEG among them) through the application object.
#include <gtest/gtest.h>

#include <QCoreApplication>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
