// The element type a kernel's tensors are stored in: 32-bit floats, or 16-bit floats (where the
// device has 16-bit storage) that every kernel widens to 32 bits before it sums.
#ifdef STORAGE16
#extension GL_EXT_shader_16bit_storage : require
#define STORED float16_t
#else
#define STORED float
#endif
