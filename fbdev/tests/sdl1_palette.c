/* An SDL 1.2 program in an 8-bit mode on the fbcon driver, with a hardware
 * palette: colours 1 to 4 set to red, green, blue and white, four bands of them
 * drawn. It prints the mode it got once they are shown and ends at a line on stdin. */
#include <SDL/SDL.h>
#include <stdio.h>

int main(void) {
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        fprintf(stderr, "SDL_Init: %s\n", SDL_GetError());
        return 1;
    }
    SDL_Surface* screen = SDL_SetVideoMode(640, 480, 8, SDL_HWSURFACE | SDL_HWPALETTE | SDL_FULLSCREEN);
    if (screen == NULL) {
        fprintf(stderr, "SDL_SetVideoMode: %s\n", SDL_GetError());
        SDL_Quit();
        return 1;
    }
    SDL_Color colours[4] = {{255, 0, 0, 0}, {0, 255, 0, 0}, {0, 0, 255, 0}, {255, 255, 255, 0}};
    const int set = SDL_SetPalette(screen, SDL_PHYSPAL | SDL_LOGPAL, colours, 1, 4);
    for (int band = 0; band < 4; band++) {
        SDL_Rect rect = {(Sint16)(band * 160), 0, 160, 480};
        SDL_FillRect(screen, &rect, (Uint32)(band + 1));
    }
    SDL_UpdateRect(screen, 0, 0, 0, 0);
    printf("%dx%d at %d bpp, palette %s\n", screen->w, screen->h, screen->format->BitsPerPixel,
           set ? "set" : "refused");
    fflush(stdout);
    char line[16];
    if (fgets(line, sizeof line, stdin) == NULL) {
        /* The test closed its end: end all the same. */
    }
    SDL_Quit();
    return 0;
}
