import { commandRegistry, type CommandHandler } from './commands';

/** Registers a handler for the life of the calling component. */
export function useCommand(name: string, handler: CommandHandler): void {
  $effect(() => commandRegistry.register(name, handler));
}
