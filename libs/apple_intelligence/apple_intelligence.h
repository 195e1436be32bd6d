/* The on-device system language model, behind a C interface. No such model
 * exists on Linux: the module answers that it is not available. */
#ifndef VELLACOR_APPLE_INTELLIGENCE_H
#define VELLACOR_APPLE_INTELLIGENCE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Allocated by the module with the C allocator; released only by
 * free_apple_llm_response. */
typedef struct AppleLLMResponse {
  char* response;      /* the model's text, set only on success */
  int32_t success;     /* 1 on success, 0 otherwise */
  char* error_message; /* set only on failure */
} AppleLLMResponse;

/* 1 when the system model can be used, else 0. */
int32_t is_apple_intelligence_available(void);

/* Runs one prompt with a system prompt; blocks until the model has answered.
 * max_words > 0 cuts the answer to that many words. Never returns null unless
 * memory runs out. */
AppleLLMResponse* process_text_with_system_prompt_apple(const char* system_prompt, const char* user_content,
                                                        int32_t max_words);

/* Frees the record and both texts; null does nothing. */
void free_apple_llm_response(AppleLLMResponse* response);

#ifdef __cplusplus
}
#endif

#endif
