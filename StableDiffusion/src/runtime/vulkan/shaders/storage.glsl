// The element types a kernel's tensors are stored in: 32-bit floats; 16-bit floats throughout
// (STORAGE16); or 16-bit weights and biases beside 32-bit activations (WEIGHTS16), as weights
// stored at 16 bits are held. 16-bit values need the device's 16-bit storage; every kernel widens
// them to 32 bits before it sums.
#if defined(STORAGE16) || defined(WEIGHTS16)
#extension GL_EXT_shader_16bit_storage : require
#define WEIGHT float16_t
#else
#define WEIGHT float
#endif
#ifdef STORAGE16
#define STORED float16_t
#else
#define STORED float
#endif
