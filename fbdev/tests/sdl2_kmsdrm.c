/* Test helper, run under vyx-fbdev: an SDL2 program on SDL's kmsdrm video driver.
 * It fills its fullscreen window with #306090 for three frames, says "drawn", waits for a line on
 * stdin, then quits as a program does (renderer, window, SDL_Quit) and says "quit". */
#include <SDL2/SDL.h>
#include <stdio.h>

int main(void) {
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        fprintf(stderr, "SDL_Init: %s\n", SDL_GetError());
        return 1;
    }
    printf("driver %s\n", SDL_GetCurrentVideoDriver());
    /* Its picture alone: the card draws SDL's pointer over it otherwise. */
    SDL_ShowCursor(SDL_DISABLE);
    SDL_Window* window = SDL_CreateWindow("sdl2_kmsdrm", 0, 0, 0, 0, SDL_WINDOW_FULLSCREEN_DESKTOP);
    SDL_Renderer* renderer = window != NULL ? SDL_CreateRenderer(window, -1, 0) : NULL;
    if (renderer == NULL) {
        fprintf(stderr, "window: %s\n", SDL_GetError());
        SDL_Quit();
        return 1;
    }
    /* A few frames, as a program draws them: each swap after the first is a flip. */
    for (int frame = 0; frame < 3; frame++) {
        SDL_SetRenderDrawColor(renderer, 0x30, 0x60, 0x90, 0xFF);
        SDL_RenderClear(renderer);
        SDL_RenderPresent(renderer);
    }
    printf("drawn\n");
    fflush(stdout);
    int c;
    while ((c = getchar()) != EOF && c != '\n') {
    }
    SDL_DestroyRenderer(renderer);
    SDL_DestroyWindow(window);
    SDL_Quit();
    printf("quit\n");
    return 0;
}
