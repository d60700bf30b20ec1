// Picture fixtures made in the test: noisy colour pictures, and files the loader must refuse, one
// of each kind, with a word of the reason it gives.
#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QString>
#include <QtEndian>
#include <cstdint>
#include <random>
#include <vector>

namespace histeq::testing {

// Every byte from the seed; green also follows x and y, so tiles differ.
inline QImage NoisyPicture(int width, int height, unsigned seed) {
    QImage image(width, height, QImage::Format_RGB888);
    std::mt19937 rng(seed);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y,
                           qRgb(static_cast<int>(rng() % 256), (x * 5 + y * 3) % 256,
                                static_cast<int>(rng() % 64) + (2 * y) % 192));
    return image;
}

inline QByteArray Encoded(const QImage& image, const char* format) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

inline bool WriteFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

struct BadPicture {
    QString name;
    QString reason;  // part of the error message
};

// A PNG whose header claims width x height, with a correct checksum.
inline QByteArray PngClaiming(quint32 width, quint32 height) {
    QByteArray png = Encoded(QImage(1, 1, QImage::Format_RGB888), "png");
    qToBigEndian(width, png.data() + 16);
    qToBigEndian(height, png.data() + 20);
    quint32 crc = 0xFFFFFFFF;  // CRC-32 of the chunk type and data, bytes 12 to 28
    for (int i = 12; i < 29; ++i) {
        crc ^= static_cast<quint8>(png[i]);
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320 & (0u - (crc & 1)));
    }
    qToBigEndian(~crc, png.data() + 29);
    return png;
}

// A 24-bit BMP header claiming width x height, without pixel data.
inline QByteArray BmpClaiming(qint32 width, qint32 height) {
    QByteArray bmp(54, '\0');
    bmp[0] = 'B';
    bmp[1] = 'M';
    qToLittleEndian<quint32>(54, bmp.data() + 2);
    qToLittleEndian<quint32>(54, bmp.data() + 10);
    qToLittleEndian<quint32>(40, bmp.data() + 14);
    qToLittleEndian(width, bmp.data() + 18);
    qToLittleEndian(height, bmp.data() + 22);
    qToLittleEndian<quint16>(1, bmp.data() + 26);
    qToLittleEndian<quint16>(24, bmp.data() + 28);
    return bmp;
}

// Writes into dir one file of each kind a loader must refuse (the missing one excepted).
inline std::vector<BadPicture> WriteBadPictures(const QString& dir) {
    const QDir d(dir);
    const QByteArray jpeg = Encoded(NoisyPicture(64, 48, 7), "jpeg");
    const QByteArray bmp = Encoded(NoisyPicture(13, 9, 8), "bmp");
    QByteArray hugeJpeg = jpeg;  // the frame header's height and width: 65535 x 65535
    const qsizetype frame = hugeJpeg.indexOf("\xFF\xC0");
    hugeJpeg.replace(frame + 5, 4, "\xFF\xFF\xFF\xFF", 4);

    WriteFile(d.filePath("empty.bmp"), {});
    WriteFile(d.filePath("text.jpg"), "this is not a picture\n");
    WriteFile(d.filePath("cut-header.jpg"), jpeg.left(100));
    WriteFile(d.filePath("cut-scan.jpg"), jpeg.left(jpeg.size() * 2 / 3));
    WriteFile(d.filePath("cut-rows.bmp"), bmp.left(bmp.size() / 2));
    WriteFile(d.filePath("corrupt.bmp"), QByteArray("BM") + QByteArray(60, '\xff'));
    WriteFile(d.filePath("huge.bmp"), BmpClaiming(100000, 100000));
    WriteFile(d.filePath("huge.png"), PngClaiming(0x7FFFFFFF, 0x7FFFFFFF));
    WriteFile(d.filePath("huge.jpg"), hugeJpeg);
    d.mkdir("folder.png");
    return {{"missing.jpg", "no such file"},
            {"empty.bmp", "empty"},
            {"text.jpg", "not a picture"},
            {"cut-header.jpg", "incomplete"},
            {"cut-scan.jpg", "incomplete"},
            {"cut-rows.bmp", "incomplete"},
            {"corrupt.bmp", "damaged"},
            {"huge.bmp", "too large"},
            {"huge.png", "2147483647 x 2147483647"},
            {"huge.jpg", "65535 x 65535"},
            {"folder.png", "folder"}};
}

}  // namespace histeq::testing
