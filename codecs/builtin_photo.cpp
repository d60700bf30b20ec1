// The photograph's bytes are included by the assembler from the resources folder.
#include "codecs/builtin_photo.h"

extern "C" const std::uint8_t histeq_builtin_photo[];
extern "C" const std::uint8_t histeq_builtin_photo_end[];

asm(R"(.section .rodata
.balign 16
.globl histeq_builtin_photo
histeq_builtin_photo:
.incbin ")" HISTEQ_BUILTIN_PHOTO R"("
.globl histeq_builtin_photo_end
histeq_builtin_photo_end:
.previous
)");

namespace histeq::codecs {

std::span<const std::uint8_t> BuiltinPhotoJpeg() {
    return {histeq_builtin_photo, histeq_builtin_photo_end};
}

}  // namespace histeq::codecs
