// Calls from_a and from_b and holds the g that both reach.
int from_a(int x);
int from_b(int x);

__attribute__((noinline)) int g(int x) { return x + 1; }

int main(int argc, char**) { return from_a(argc) + from_b(argc) == 0; }
