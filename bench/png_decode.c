/* Decodes PNG files and keeps nothing: the decoder's own share of a
 * conversion, for bench/compare --convert.
 *
 *   png_decode FILE...
 *
 * Each file is read with libpng as --convert reads it on Linux: a palette
 * made RGB, grey of fewer than 8 bits made 8, tRNS made alpha, a CRC error
 * fatal, one row at a time into one buffer. An interlaced file is read in
 * its passes into that one row, which decodes every pixel but leaves the
 * row unfinished: the benchmark's photos are not interlaced.
 */
#include <png.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>

static int decode(const char *path) {
  FILE *file = fopen(path, "rb");
  if (!file) {
    perror(path);
    return 1;
  }
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
  png_infop info = png ? png_create_info_struct(png) : NULL;
  png_bytep row = NULL;
  if (!info || setjmp(png_jmpbuf(png))) {
    fprintf(stderr, "png_decode: %s: not decoded\n", path);
    png_destroy_read_struct(&png, &info, NULL);
    free(row);
    fclose(file);
    return 1;
  }
  png_init_io(png, file);
  png_set_crc_action(png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
  png_read_info(png, info);
  int type = png_get_color_type(png, info);
  if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (type == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8)
    png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  row = malloc(png_get_rowbytes(png, info));
  if (!row) png_error(png, "malloc");
  png_uint_32 height = png_get_image_height(png, info);
  for (int pass = 0; pass < passes; ++pass)
    for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, row, NULL);
  png_read_end(png, NULL);
  png_destroy_read_struct(&png, &info, NULL);
  free(row);
  fclose(file);
  return 0;
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fputs("usage: png_decode FILE...\n", stderr);
    return 2;
  }
  int failed = 0;
  for (int i = 1; i < argc; ++i) failed |= decode(argv[i]);
  return failed;
}
