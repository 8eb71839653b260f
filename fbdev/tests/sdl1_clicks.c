/* An SDL 1.2 program on the fbcon driver: its mouse is whatever SDL finds
 * (/dev/input/mice where SDL_MOUSEDEV is unset). It prints where SDL puts the
 * pointer at the start, then each button press and release with SDL's position,
 * and ends after the wheel's (SDL's buttons 4 and 5), the end marker. */
#include <SDL/SDL.h>
#include <stdio.h>

int main(void) {
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        fprintf(stderr, "SDL_Init: %s\n", SDL_GetError());
        return 1;
    }
    SDL_Surface* screen = SDL_SetVideoMode(0, 0, 0, SDL_SWSURFACE);
    if (screen == NULL) {
        fprintf(stderr, "SDL_SetVideoMode: %s\n", SDL_GetError());
        SDL_Quit();
        return 1;
    }
    char driver[32] = "";
    SDL_VideoDriverName(driver, sizeof driver);
    int x = 0, y = 0;
    SDL_GetMouseState(&x, &y);
    printf("video %s %dx%d\nmouse at %d %d\n", driver, screen->w, screen->h, x, y);
    fflush(stdout);
    SDL_Event event;
    int status = 1;
    while (SDL_WaitEvent(&event)) {
        if (event.type == SDL_MOUSEBUTTONDOWN || event.type == SDL_MOUSEBUTTONUP) {
            printf("%s %d at %d %d\n", event.type == SDL_MOUSEBUTTONDOWN ? "press" : "release", event.button.button,
                   event.button.x, event.button.y);
            fflush(stdout);
            if (event.type == SDL_MOUSEBUTTONUP && (event.button.button == 4 || event.button.button == 5)) {
                status = 0;
                break;
            }
        } else if (event.type == SDL_QUIT) {
            break;
        }
    }
    SDL_Quit();
    return status;
}
