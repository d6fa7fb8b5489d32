/* Wide divisions that the compiler leaves to libgcc's helpers, which the C
   driver links in from libgcc.a: __divmoddi4 and __udivmoddi4 on i386,
   __divmodti4 and __udivmodti4 on x86-64. */
#ifdef __x86_64__
typedef __int128 wide;
typedef unsigned __int128 uwide;
#else
typedef long long wide;
typedef unsigned long long uwide;
#endif

__attribute__((noinline)) wide divide(wide a, wide b) { return a / b + a % b; }
__attribute__((noinline)) uwide divide_unsigned(uwide a, uwide b) { return a / b + a % b; }

int main(int argc, char** argv) {
  (void)argv;
  return (int)(divide(argc * 1000, 7) + divide_unsigned((uwide)argc * 1000, 9)) == 0;
}
